// The owners of what the system hands out: each holds one descriptor while
// it lives and closes it once when it ends, unless it handed it on.
#include "foundation/os/system_handles.h"

#include "tests/foundation/open_descriptors.h"
#include "tests/watched_closes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each kind of owner, over each way a descriptor is made (a file, an
// anonymous file, a listing of a folder by name or by an open folder, a C
// stream): while it lives the process holds exactly one descriptor more,
// the owner's; when it ends, exactly the ones it held before, and nothing
// was closed twice.
TEST(SystemHandles, EachHoldsOneDescriptorAndClosesItOnce)
{
    // The descriptor an owner holds.
    using Owner = std::shared_ptr<void>;
    struct Case {
        const char* name;
        std::function<Owner(int& fd)> make;
    };
    const Case cases[] = {
        {"a file", [](int& fd) {
             auto h = std::make_shared<DescriptorHandle>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
             fd = h->get();
             return Owner(h);
         }},
        {"an anonymous file", [](int& fd) {
             auto h = std::make_shared<DescriptorHandle>(::memfd_create("zk-handle-test", MFD_CLOEXEC));
             fd = h->get();
             return Owner(h);
         }},
        {"a listing by name", [](int& fd) {
             auto h = std::make_shared<ListingHandle>(::opendir("/"));
             fd = *h ? ::dirfd(h->get()) : -1;
             return Owner(h);
         }},
        {"a listing of an open folder", [](int& fd) {
             const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             auto h = std::make_shared<ListingHandle>(folder >= 0 ? ::fdopendir(folder) : nullptr);
             fd = *h ? ::dirfd(h->get()) : -1;
             return Owner(h);
         }},
        {"a stream", [](int& fd) {
             auto h = std::make_shared<StreamHandle>(std::fopen("/dev/null", "rb"));
             fd = *h ? ::fileno(h->get()) : -1;
             return Owner(h);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const open_descriptors::Set before = open_descriptors::now();
        watched_closes::reset();
        int fd = -1;
        Owner owner = c.make(fd);
        ASSERT_GE(fd, 0);
        open_descriptors::Set held = open_descriptors::now();
        EXPECT_EQ(held.erase(fd), 1u) << "the owner's descriptor is seen open";
        EXPECT_EQ(held, before);
        owner.reset();
        EXPECT_EQ(open_descriptors::now(), before);
        EXPECT_EQ(watched_closes::wrong(), "");
    }
}

// A released descriptor is the caller's: it stays open after the handle is
// gone, and the handle closes nothing. A handle of none closes nothing.
TEST(SystemHandles, ADescriptorReleasedIsHandedOnOpen)
{
    watched_closes::reset();
    int handed = -1;
    {
        DescriptorHandle handle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(handle.get(), 0);
        handed = handle.release();
        EXPECT_EQ(handle.get(), -1);
        watched_closes::markHeld(handed);
        const DescriptorHandle none;
    }
    EXPECT_NE(::fcntl(handed, F_GETFD), -1) << "the descriptor handed on was closed";
    EXPECT_EQ(watched_closes::seen(), 0);
    EXPECT_EQ(watched_closes::wrong(), "");
    EXPECT_EQ(watched_closes::closeHeld(handed), 0);
}

} // namespace
