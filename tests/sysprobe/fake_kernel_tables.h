// Serves the kernel's copy of the tables (/sys/firmware/dmi/tables) from
// memory instead of the host's sysfs. Each file is a fresh descriptor that
// the scan reads and closes as it would the real file: an in-memory file
// that gives everything in one read, or a packet socket that gives at most
// a page per read, as sysfs does. The source in use before is put back on
// destruction.
#ifndef VANTIX_TESTS_SYSPROBE_FAKE_KERNEL_TABLES_H
#define VANTIX_TESTS_SYSPROBE_FAKE_KERNEL_TABLES_H

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "sysidscan.h"

namespace fwimage {

struct KernelFile {
    std::optional<Bytes> bytes;  // no value: open fails with open_errno
    int open_errno = ENOENT;
    std::size_t bytes_per_read = 0;  // 0: the whole file at once
};

class FakeKernelTables {
public:
    FakeKernelTables(KernelFile entry, KernelFile table)
        : entry_(std::move(entry)), table_(std::move(table)), source_{&Open, this} {
        previous_ = sysid::UseKernelTableSource(&source_);
    }
    explicit FakeKernelTables(const KernelTables& tables)
        : FakeKernelTables(KernelFile{tables.entry}, KernelFile{tables.table}) {}
    ~FakeKernelTables() { sysid::UseKernelTableSource(previous_); }
    FakeKernelTables(const FakeKernelTables&) = delete;
    FakeKernelTables& operator=(const FakeKernelTables&) = delete;

    // The paths asked for, in order.
    const std::vector<std::string>& opened() const { return opened_; }

private:
    static int Open(void* context, const char* pszPath) {
        auto* self = static_cast<FakeKernelTables*>(context);
        self->opened_.emplace_back(pszPath);
        const KernelFile* file = nullptr;
        if (std::strcmp(pszPath, sysid::kSmbiosEntryPointPath) == 0) file = &self->entry_;
        if (std::strcmp(pszPath, sysid::kDmiTablePath) == 0) file = &self->table_;
        if (file == nullptr || !file->bytes) {
            errno = file == nullptr ? ENOENT : file->open_errno;
            return -1;
        }
        return file->bytes_per_read == 0 ? WholeFile(*file->bytes) : Pagewise(*file->bytes, file->bytes_per_read);
    }

    static int WholeFile(const Bytes& bytes) {
        int h = memfd_create("kernel-table", MFD_CLOEXEC);
        if (h < 0) return -1;
        if (!bytes.empty() && write(h, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(h);
            return -1;
        }
        lseek(h, 0, SEEK_SET);
        return h;
    }

    // Every packet is one read's worth; the writing end is closed, so the
    // reader sees the end of the file after the last one.
    static int Pagewise(const Bytes& bytes, std::size_t per_read) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        for (std::size_t at = 0; at < bytes.size(); at += per_read) {
            std::size_t n = std::min(per_read, bytes.size() - at);
            if (send(sv[1], bytes.data() + at, n, 0) != static_cast<ssize_t>(n)) {
                close(sv[0]);
                close(sv[1]);
                return -1;
            }
        }
        close(sv[1]);
        return sv[0];
    }

    KernelFile entry_;
    KernelFile table_;
    sysid::KernelTableSource source_;
    const sysid::KernelTableSource* previous_ = nullptr;
    std::vector<std::string> opened_;
};

}  // namespace fwimage

#endif
