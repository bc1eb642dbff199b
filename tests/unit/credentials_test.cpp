// The user and password of an address never reach the screen or the log.
#include <gtest/gtest.h>

#include "common/credentials.h"

namespace {

TEST(HideCredentials, UserAndPasswordOfEveryAddressGo) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@host/a", "http://***@host/a"},
      {"https://user@host:8080", "https://***@host:8080"},
      {"нет связи с сервером http://u:p@h/ (отказ); повтор http://x:y@z/", "нет связи с сервером http://***@h/ (отказ); повтор http://***@z/"},
      {"http://host/path@with-at", "http://host/path@with-at"},  // "@" in the path is no user
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"no address at all: a@b", "no address at all: a@b"},
      {"http://p@ss:w@rd@host/", "http://***@host/"},  // the last "@" ends the user part
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(norv::HideCredentials(c.text), c.shown) << c.text;
}

}  // namespace
