// What listing a disk costs: the reader of HDOS and CP/M disks (src/filesystem/) on each real disk
// in ../shared/disks (DORVANE_DISKS names another folder), the image already in memory as a
// drive holds it. One case per disk, named for it.
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "filesystem/disk_files.h"

namespace {

void listDisk(benchmark::State &state, const QByteArray &image)
{
    // A reader that no longer finds the file system would be measured doing nothing.
    const DiskFiles::Listing first = DiskFiles::readDisk(image);
    if (first.fileSystem != DiskFiles::FileSystem::Hdos &&
        first.fileSystem != DiskFiles::FileSystem::Cpm) {
        state.SkipWithError("no file system found");
        return;
    }
    for (auto _ : state) {
        DiskFiles::Listing listing = DiskFiles::readDisk(image);
        benchmark::DoNotOptimize(listing.files.size());
    }
    state.counters["files"] = double(first.files.size());
}

} // namespace

int main(int argc, char **argv)
{
    const QString named = qEnvironmentVariable("DORVANE_DISKS");
    const QDir folder(named.isEmpty() ? QStringLiteral(DORVANE_DISKS_DIR) : named);
    const QStringList names = folder.entryList({QStringLiteral("*.h8d")}, QDir::Files, QDir::Name);
    if (names.isEmpty()) {
        std::fprintf(stderr, "no disks in %s (set DORVANE_DISKS)\n", qPrintable(folder.path()));
        return 1;
    }
    std::vector<QByteArray> images;
    images.reserve(size_t(names.size()));
    for (const QString &name : names) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        images.push_back(file.readAll());
        benchmark::RegisterBenchmark(("list/" + name).toStdString().c_str(), listDisk,
                                     images.back())
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
