// The window over the program's D2XX layer and the simulated FT232 on a clock of its own, with a
// disk in PC0: the link as the program drives it, every wait on the chip exact whatever the load
// on the machine.
#pragma once

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

#include "app/dorvane.h"
#include "image/h8dimage.h"
#include "simulated_ft232.h"
#include "simulated_link_backend.h"
#include "usb/ftdi/d2xx_over_transport.h"

namespace ChipLink {

// How long a real-time wait for the reader thread or the far end may take at the most.
constexpr int kBoundMs = 5000;

inline QByteArray imageBytes()
{
    QByteArray bytes(400 * 256, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i % 251) + (i / 256) * 7);
    return bytes;
}

// Waits in real time, without running the event loop (whose poll would take the bytes first).
template <typename Condition> bool waitFor(Condition condition)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(kBoundMs);
    while (!condition()) {
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(microseconds(200));
    }
    return true;
}

// The window with the simulated chip open and a disk in PC0; the link clock is the chip's.
struct Link
{
    Link()
    {
        driver = std::make_unique<ftdi::D2xxOverTransport>(chip.bus(), ftdi::kLatencyTimerMs,
                                                           [this] { return chip.now(); });
        simulatedlink::install(driver.get());
        simulatedlink::useLinkClock([this] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       chip.now().time_since_epoch())
                .count();
        });
        window = std::make_unique<Dorvane>();
        window->selectDevice(0);
        const QString path = folder.filePath(QStringLiteral("disk.h8d"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            qFatal("cannot write the fixture image");
        file.close();
        auto *disk = new H8DImage;
        if (disk->allocate(kImageCapacity) != 0 || disk->loadFile(path) != 0)
            qFatal("cannot load the fixture image");
        window->drives.images[0] = disk;
    }

    ~Link()
    {
        window.reset();
        driver.reset();
        simulatedlink::install(nullptr);
        simulatedlink::useLinkClock({});
    }

    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    DWORD queued()
    {
        DWORD count = 0;
        FT_GetQueueStatus(window->link.ftHandle, &count);
        return count;
    }

    QTemporaryDir folder;
    const QByteArray image = imageBytes();
    SimulatedFt232 chip{"SIMFT232", true};
    std::unique_ptr<ftdi::D2xxOverTransport> driver;
    std::unique_ptr<Dorvane> window;
};

} // namespace ChipLink
