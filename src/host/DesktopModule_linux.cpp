#include "host/Desktop.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tal::host {

namespace {

// Where the module sits relative to the program: beside it in a build tree, in the library
// folder when installed (the path is set by the build from the install layout).
std::vector<std::filesystem::path> Candidates() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::filesystem::path folder = program.parent_path();
    return {folder / DesktopModuleFileName,
            (folder / TAL_DESKTOP_MODULE_FROM_BINDIR / DesktopModuleFileName).lexically_normal()};
}

} // namespace

std::optional<TDesktopModule> TDesktopModule::Load(std::string& reason) {
    reason = "no " + std::string(DesktopModuleFileName) + " beside the program";
    for (const std::filesystem::path& candidate : Candidates()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(candidate, error)) {
            continue;
        }
        // Never unloaded: the widget libraries it brings keep state for the process's life.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char* why = dlerror();
            reason = why != nullptr ? why : candidate.string();
            return std::nullopt;
        }
        using TEntry = IDesktop* (*)();
        auto entry = reinterpret_cast<TEntry>(dlsym(handle, DesktopEntryName));
        if (entry == nullptr) {
            reason = candidate.string() + " has no " + DesktopEntryName;
            dlclose(handle);
            return std::nullopt;
        }
        return TDesktopModule(handle, std::unique_ptr<IDesktop>(entry()));
    }
    return std::nullopt;
}

TDesktopModule::TDesktopModule(void* handle, std::unique_ptr<IDesktop> desktop)
    : FHandle(handle), FDesktop(std::move(desktop)) {}

TDesktopModule::TDesktopModule(TDesktopModule&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)), FDesktop(std::move(other.FDesktop)) {}

TDesktopModule& TDesktopModule::operator=(TDesktopModule&& other) noexcept {
    if (this != &other) {
        Release();
        FHandle = std::exchange(other.FHandle, nullptr);
        FDesktop = std::move(other.FDesktop);
    }
    return *this;
}

TDesktopModule::~TDesktopModule() {
    Release();
}

void TDesktopModule::Release() noexcept {
    FDesktop.reset(); // the module's objects go before the module
    if (FHandle != nullptr) {
        dlclose(std::exchange(FHandle, nullptr));
    }
}

} // namespace tal::host
