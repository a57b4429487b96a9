// Settings of the USB link that the device list, selection and transmit code applies.
#pragma once

// Read and write time-outs set on the device as soon as it is opened, in milliseconds. They bound
// how long one FT_Read or FT_Write can hold up the window, since everything runs on one thread.
constexpr unsigned kDeviceReadTimeoutMs = 250;
constexpr unsigned kDeviceWriteTimeoutMs = 250;

// A serial number is at most 15 characters and a zero in its 16-byte field.
constexpr int kSerialNumberField = 16;
