// Serves the firmware table scan's windows from an in-memory image instead
// of /dev/mem. Each window is a heap copy of exactly the mapped length, so
// that a read past its end is caught by AddressSanitizer rather than landing
// on the neighbouring bytes of the image.
#ifndef VANTIX_TESTS_SYSPROBE_FAKE_MEMORY_H
#define VANTIX_TESTS_SYSPROBE_FAKE_MEMORY_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "sysidscan.h"

namespace fwimage {

struct Mapping {
    std::uint32_t base;
    std::size_t length;
    bool operator==(const Mapping& o) const { return base == o.base && length == o.length; }
};

class FakeMemory {
public:
    // Returns the errno with which the nth mapping (0-based) of
    // [base, base + length) fails, or 0 to let it succeed.
    using Refusal = std::function<int(const Mapping& mapping, int nth)>;

    explicit FakeMemory(const Image& image, Refusal refuse = nullptr)
        : image_(image), refuse_(std::move(refuse)), source_{&Map, &Unmap, this} {
        sysid::UsePhysicalMemorySource(&source_);
    }
    ~FakeMemory() { sysid::UsePhysicalMemorySource(nullptr); }
    FakeMemory(const FakeMemory&) = delete;
    FakeMemory& operator=(const FakeMemory&) = delete;

    const std::vector<Mapping>& requested() const { return requested_; }
    std::size_t open_windows() const { return open_.size(); }
    std::size_t most_open() const { return most_open_; }
    // Windows unmapped with another length than they were mapped with.
    int bad_unmaps() const { return bad_unmaps_; }

private:
    static void* Map(void* context, std::uint32_t base, std::size_t length) {
        auto* self = static_cast<FakeMemory*>(context);
        Mapping m{base, length};
        int nth = static_cast<int>(self->requested_.size());
        self->requested_.push_back(m);
        int err = self->refuse_ ? self->refuse_(m, nth) : 0;
        if (err == 0 && (base > kImageSize || length > kImageSize - base)) err = EINVAL;
        if (err != 0) {
            errno = err;
            return nullptr;
        }
        auto* window = new std::uint8_t[length];
        std::memcpy(window, self->image_.bytes().data() + base, length);
        self->open_[window] = length;
        if (self->open_.size() > self->most_open_) self->most_open_ = self->open_.size();
        return window;
    }

    static void Unmap(void* context, void* window, std::size_t length) {
        auto* self = static_cast<FakeMemory*>(context);
        auto it = self->open_.find(window);
        if (it == self->open_.end() || it->second != length) {
            ++self->bad_unmaps_;
            return;
        }
        self->open_.erase(it);
        delete[] static_cast<std::uint8_t*>(window);
    }

    const Image& image_;
    Refusal refuse_;
    sysid::PhysicalMemorySource source_;
    std::vector<Mapping> requested_;
    std::map<void*, std::size_t> open_;
    std::size_t most_open_ = 0;
    int bad_unmaps_ = 0;
};

}  // namespace fwimage

#endif
