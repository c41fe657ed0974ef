// What both platforms' watches hand to the loop thread.
#include "host/DeviceWatch.h"

namespace tal::host {

void TDeviceWatch::Post(std::function<void()> work) {
    FLoop.Post([shared = FShared, work = std::move(work)] {
        if (shared->Alive) {
            work();
        }
    });
}

void TDeviceWatch::PostVolumeMessage(std::uint32_t code, const TMountEntry& entry) {
    // The record lives as long as the posted work that hands it to the component.
    auto volume = std::make_shared<TDevBroadcastVolume>();
    volume->MountPoint = entry.MountPoint;
    volume->Source = entry.Source;
    volume->FileSystemType = entry.FileSystemType;
    Post([shared = FShared, code, volume] { shared->Deliver({code, volume.get()}); });
}

} // namespace tal::host
