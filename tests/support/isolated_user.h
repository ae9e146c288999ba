// A service user of the tests' own inside the private mount namespace of
// tests/support/isolated_syslog.h: copies of /etc/passwd and /etc/group with
// one more user ("qorbtest", in its own group and in a second one,
// "qorbtest-video", as korvid is in video) are bound over the real files, so
// that the service can look the user up and take its groups while nothing
// outside the namespace changes. Its home folder is /run/qorbtest, owned by
// it.
//
//   std::string why;
//   if (!EnterIsolatedSystem(&why)) GTEST_SKIP() << why;
//   const IsolatedUser* user = AddIsolatedUser(&why);
//   if (user == nullptr) GTEST_SKIP() << why;
//
// Once per process; later calls return the same user.
#ifndef KORVID_TESTS_SUPPORT_ISOLATED_USER_H_
#define KORVID_TESTS_SUPPORT_ISOLATED_USER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/service_process.h"

struct IsolatedUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t extraGroup = 0;  // the second group, which lists the user
  std::string home;

  // Options that run a program as the user, with both groups.
  void RunAs(ServiceProcess::Options* options) const {
    options->uid = static_cast<int>(uid);
    options->gid = static_cast<int>(gid);
    options->groups = {gid, extraGroup};
  }
};

// Null, with the reason, when the namespace was not entered or the files
// cannot be replaced.
const IsolatedUser* AddIsolatedUser(std::string* why);

#endif  // KORVID_TESTS_SUPPORT_ISOLATED_USER_H_
