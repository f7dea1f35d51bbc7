// The files these tests write, exchange-keys files among them, are their
// user's own (0600), as the pages tell a user to make a keys file: the
// engine warns of one that other users may read or change. The tests of
// that warning set their file's mode themselves.

#include <sys/stat.h>

namespace {

[[maybe_unused]] const mode_t kBefore = ::umask(077);

}  // namespace
