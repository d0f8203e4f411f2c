/*
 * Checks the identifiers and the machine name against the running system. The fallback sources are
 * reached through a seccomp filter, which cannot be removed once installed, so that part runs in a
 * death-test child that answers by exit code: 2 when the filter could not be installed, 3 for
 * wrong version or variant bits, 4 for a repeated identifier and 0 for success.
 */
#include "base/machine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <set>

namespace quorvel {
namespace {

TEST(Uuid, VersionFourWithRfcVariantAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = new_uuid_v4();
    EXPECT_EQ(uuid[6] >> 4U, 4U);
    // The variant is the top two bits of byte 8: values 0x80 to 0xBF all shift down to 2.
    EXPECT_EQ(uuid[8] >> 6U, 2U);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000U);
}

// Makes the kernel refuse getrandom (as an old kernel or a sandbox does) and, when asked,
// opening files too, for the rest of this process.
void refuse_system_calls(bool also_open) {
  // clang-format off
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, also_open ? (SECCOMP_RET_ERRNO | EACCES) : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // clang-format on
  sock_fprog program{.len = std::size(filter), .filter = filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so this call
  // comes first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(2);
  }
}

// Runs in a child: exits 0 when the identifiers made without getrandom are still
// version-4 UUIDs and distinct.
[[noreturn]] void make_uuids_without_getrandom(bool also_open) {
  refuse_system_calls(also_open);
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid = new_uuid_v4();
    if (uuid[6] >> 4U != 4U || uuid[8] >> 6U != 2U) {
      std::_Exit(3);
    }
    seen.insert(uuid);
  }
  std::_Exit(seen.size() == 100 ? 0 : 4);
}

TEST(Uuid, ARefusedGetrandomFallsBackInsteadOfAborting) {
  // This style runs the test binary afresh for the child instead of continuing straight from a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(make_uuids_without_getrandom(false), testing::ExitedWithCode(0), "")
      << "from /dev/urandom";
  // Refusing openat as well keeps /dev/urandom from opening, which leaves only the clock mixing.
  EXPECT_EXIT(make_uuids_without_getrandom(true), testing::ExitedWithCode(0), "")
      << "from the clocks, with no random source at all";
}

TEST(Uuid, FormatsAsHyphenatedLowerHex) {
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Multiplying by 17 repeats the hex digit: 10 gives 170, or 0xaa, and 15 gives 255, which
    // still fits a byte.
    uuid[i] = static_cast<std::uint8_t>(i * 17);
  }
  EXPECT_EQ(format_uuid(uuid), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(MachineName, IsTheHostNameAndNeverEmpty) {
  const std::string name = machine_name();
  EXPECT_FALSE(name.empty());
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    EXPECT_EQ(name, host.data());
  }
}

}  // namespace
}  // namespace quorvel
