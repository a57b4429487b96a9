// Settings of the USB link that the device list, selection and transmit code applies.
#pragma once

// Read and write time-outs set on the device as soon as it is opened, in milliseconds. They bound
// how long one FT_Read or FT_Write can hold up the window, since everything runs on one thread.
constexpr unsigned kDeviceReadTimeoutMs = 250;
constexpr unsigned kDeviceWriteTimeoutMs = 250;

// A serial number is at most 15 characters and a zero in its 16-byte field.
constexpr int kSerialNumberField = 16;

// While the open device is lost, the attached devices are listed this often to find it again.
constexpr int kDeviceWatchIntervalMs = 1000;
// A failing status query is checked against a fresh listing at most this often, and the same
// failure's debug line is written at most this often: an unplugged device fails every query at
// once, hundreds of thousands of times a second.
constexpr int kStatusFailureIntervalMs = 1000;

// Checks in a row, a second apart, that find the open device listed while its status queries keep
// failing: at this many its handle is taken for dead, closed, and the device opened afresh.
constexpr int kListedFailureChecks = 2;
