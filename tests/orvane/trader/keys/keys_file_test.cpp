#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "orvane/trader/keys/keys_file.hpp"

namespace orvane::trader {
namespace {

const std::string kKey = "K3yV4lue-7734";
const std::string kSecret = "S3cr3tV4lue-9f8e";
const std::string kPassphrase = "P4ssphr4se-21aa";

std::string written(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "keys-file-" + name + ".json";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string entry(const std::string& exchange, const std::string& environment) {
  return R"({"exchange": ")" + exchange + R"(", "api_key": ")" + kKey + R"(", "api_secret": ")" + kSecret +
         R"(", "api_passphrase": ")" + kPassphrase + R"(", "environment": ")" + environment + R"("})";
}

// A refusal says which entry and field are wrong and what is allowed there;
// it never shows a text of the file.
TEST(ExchangeKeysFile, ARefusalNamesTheEntryTheFieldAndWhatIsAllowed) {
  const std::string good = entry("bybit_linear", "mainnet");
  struct Case {
    std::string name;
    std::string content;
    std::string says;  // after "invalid exchange-keys file at line L column C: "
  };
  const std::vector<Case> cases{
      {"not-json", "hello", R"(expected value; the file holds a JSON array of entries, such as [{"exchange": )"},
      {"empty", "", "EOF while parsing a value; the file holds a JSON array of entries, such as ["},
      // an object that does not parse is told as not JSON, not as an object
      {"object-unquoted", "{oops", "key must be a string; the file holds a JSON array of entries, such as ["},
      {"object-cut", R"({"exchange": )", "EOF while parsing a value; the file holds a JSON array of entries, such as ["},
      {"object", good,
       R"(the file holds an object; it must hold a JSON array of entries, such as [{"exchange": "bybit_linear", )"},
      {"environment-missing",
       "[" + good + R"(, {"exchange": "bybit_linear", "api_key": "k", "api_secret": "s"}])",
       R"(entry 2 of 2: field "environment" is missing; bybit_linear entries take api_key, api_secret and environment)"},
      {"environment-main", "[" + good + ", " + entry("bybit_linear", "main") + "]",
       R"(entry 2 of 2: field "environment" is not one of "mainnet", "testnet" or "demo")"},
      {"environment-secret", "[" + entry("bybit_linear", kSecret) + "]",
       R"(entry 1 of 1: field "environment" is not one of "mainnet", "testnet" or "demo")"},
      {"unknown-market", "[" + entry("bybit_futures", "mainnet") + "]",
       R"(entry 1 of 1: field "exchange" is not a market; it takes a market of the table in )"
       "docs/exchanges-and-markets.md, e.g. `bybit_linear`"},
      {"market-missing", R"([{"api_key": "k", "api_secret": "s", "environment": "mainnet"}])",
       R"(entry 1 of 1: field "exchange" is missing; it names the market, such as "bybit_linear")"},
      {"passphrase-missing", R"([{"exchange": "okx_linear", "api_key": "k", "api_secret": "s", "environment": "demo"}])",
       R"(entry 1 of 1: field "api_passphrase" is missing; okx_linear entries take api_key, api_secret, )"
       "api_passphrase and environment"},
      {"key-number", R"([{"exchange": "bybit_linear", "api_key": 5, "api_secret": "s", "environment": "mainnet"}])",
       R"(entry 1 of 1: field "api_key" is a number; it must be a text)"},
      {"array-short", R"([["okx_linear", "k", "s", "demo"]])",
       R"(entry 1 of 1: an entry written as an array holds "okx_linear", then api_key, api_secret, api_passphrase )"
       "and environment (5 elements); this one has 4"},
      {"entry-text", R"(["bybit_linear"])", "entry 1 of 1: it is a text; an entry is an object such as {"},
  };
  for (const auto& c : cases) {
    const std::string path = written(c.name, c.content);
    auto r = load_exchange_keys(path);
    ASSERT_FALSE(r) << c.name;
    const auto& e = r.error();
    EXPECT_EQ(e.kind, KeysFileError::Kind::Parse) << c.name;
    EXPECT_EQ(e.text.rfind("invalid exchange-keys file " + path + " at line ", 0), 0u) << e.text;
    EXPECT_NE(e.text.find(": " + c.says), std::string::npos) << c.name << ": " << e.text;
    for (const auto& hidden : {kKey, kSecret, kPassphrase}) EXPECT_EQ(e.text.find(hidden), std::string::npos) << e.text;
  }
  EXPECT_EQ(load_exchange_keys(written("missing-file-dir/none", "")).error().kind, KeysFileError::Kind::Open);
  auto read = load_exchange_keys(written("good", "[" + good + ", " + entry("okx_linear", "demo") + "]"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->size(), 2u);
}

// A file written by hand, not always strict JSON, with a key, secret or
// passphrase where another field belongs, in each place in turn: the refusal
// names the place (entry, field or element, line and column) and what it
// takes, never the text found there.
TEST(ExchangeKeysFile, ASecretInTheWrongPlaceIsNeverShown) {
  const std::string markets = "a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear`";
  const std::string environments = R"("mainnet", "testnet" or "demo")";
  const std::string K = "\"" + kKey + "\"", S = "\"" + kSecret + "\"", P = "\"" + kPassphrase + "\"";
  const std::string letters = "\"sEcretonlyletters\"";  // a secret that looks like a market's text
  struct Case {
    std::string content;
    std::string says;  // after "invalid exchange-keys file at line L column C: "
  };
  const std::vector<Case> cases{
      // as found: fields in a list, a trailing comma
      {R"([["s3cretXyz789", "bybit_linear", "k", "mainnet"],])",
       "entry 1, element 1 (the market): unknown market, expected " + markets},
      {R"("s3cretXyz789" ,)",
       "invalid type: string, expected a sequence; the file holds a JSON array of entries, such as [{"},
      {R"([["s3cretXyz789", "bybit_linear", "k", "mainnet"]])",
       "entry 1 of 1: an entry written as an array: its first element is not a market; it takes " + markets},
      {R"("s3cretXyz789")", "the file holds a text; it must hold a JSON array of entries"},
      // the market's place
      {"[{\"exchange\": " + S + ", \"api_key\": " + K + "}]", "entry 1 of 1: field \"exchange\" is not a market; it takes " + markets},
      {"[{\"exchange\": " + letters + ", \"api_key\": " + K + "},]",
       "entry 1, field \"exchange\": unknown market, expected " + markets},
      {"[[" + P + ", " + K + ", " + S + ", \"mainnet\"]]", "entry 1 of 1: an entry written as an array: its first element is not a market"},
      // the environment's place
      {"[{\"exchange\": \"okx_linear\", \"api_key\": \"k\", \"api_secret\": \"s\", \"api_passphrase\": \"p\", \"environment\": " +
           letters + "}]",
       "entry 1 of 1: field \"environment\" is not one of " + environments},
      {"[{\"exchange\": \"okx_linear\", \"api_key\": \"k\", \"api_secret\": \"s\", \"api_passphrase\": \"p\", \"environment\": " +
           P + "},]",
       "entry 1: unknown variant, expected one of `MAINNET`"},
      {"[[\"okx_linear\", " + K + ", " + S + ", \"mainnet\", " + P + "],]", "entry 1: unknown variant, expected one of"},
      {"[[\"okx_linear\", " + K + ", " + S + ", \"mainnet\", " + letters + "]]",
       "entry 1 of 1: its last element, the environment, is not one of " + environments},
      {"[{\"exchange\": \"bybit_linear\", \"api_key\": \"k\", \"api_secret\": \"s\", \"environment\": {" + S + ": null}},]",
       "entry 1: unknown variant, expected one of"},
      // a member's name, and the entry's and the file's own place
      {"[{\"exchange\": \"bybit_linear\", " + S + ": tru, \"api_key\": " + K + "}]", "entry 1, member 2: expected ident"},
      {"[{\"exchange\": \"bybit_linear\", " + S + ": tru}]", "entry 1: expected ident"},
      {"[{\"exchange\": \"bybit_linear\", \"api_key\": " + K + ", \"api_secret\": " + S + " \"environment\": \"demo\"}]",
       "entry 1, field \"api_secret\": expected `,` or `}`"},
      {"[" + S + "]", "entry 1 of 1: it is a text; an entry is an object such as {"},
      {"[" + S + ",]", "entry 1: invalid type: string, expected internally tagged enum ExchangeCredentials"},
      {"[[\"bybit_linear\", " + K + ", " + S + " " + P + "]]", "entry 1, element 3: expected `,` or `]`"},
      {"[[\"bybit_linear\", " + K + ", " + S + ", \"demo\"], " + P + ",]",
       "entry 2: invalid type: string, expected internally tagged enum ExchangeCredentials"},
      {"[[\"bybit_linear\", " + K + ", " + S + ", \"demo\"], ]", "after entry 1: trailing comma"},
      {S + " ,", "invalid type: string, expected a sequence; the file holds a JSON array of entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = read_exchange_keys_text(c.content);
    ASSERT_FALSE(r);
    const auto& e = r.error();
    EXPECT_EQ(e.kind, KeysFileError::Kind::Parse);
    const auto colon = e.text.find(": ");
    ASSERT_NE(colon, std::string::npos) << e.text;
    EXPECT_EQ(e.text.rfind("invalid exchange-keys file at line ", 0), 0u) << e.text;
    EXPECT_EQ(e.text.substr(colon + 2, c.says.size()), c.says) << e.text;
    for (const auto& hidden : {kKey, kSecret, kPassphrase, std::string("s3cretXyz789"), std::string("sEcretonly")})
      EXPECT_EQ(e.text.find(hidden), std::string::npos) << e.text;
  }
}

// Two accounts for one market are refused, whatever their environment or
// form: the file names the market and all of its entries.
TEST(ExchangeKeysFile, TwoEntriesForOneMarketAreRefusedNamingThem) {
  const std::string array_form = "[\"bybit_linear\", \"" + kKey + "\", \"" + kSecret + "\", \"testnet\"]";
  struct Case {
    std::string content;
    std::string says;
  };
  const std::vector<Case> cases{
      {"[" + entry("bybit_linear", "mainnet") + ", " + entry("okx_linear", "demo") + ", " + array_form + "]",
       "entries 1 and 3 of 3 are all for bybit_linear; a market takes one account"},
      {"[" + entry("okx_linear", "demo") + ", " + entry("BybitLinear", "mainnet") + ", " +
           entry("okx_linear", "mainnet") + ", " + entry("bybit_linear", "mainnet") + ", " +
           entry("okx_linear", "demo") + "]",
       "entries 1, 3 and 5 of 5 are all for okx_linear;"},
  };
  for (const auto& c : cases) {
    const std::string path = written("repeated", c.content);
    auto r = load_exchange_keys(path);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().kind, KeysFileError::Kind::Repeated);
    EXPECT_EQ(r.error().text.rfind("invalid exchange-keys file " + path + ": " + c.says, 0), 0u) << r.error().text;
    // The text alone names no file.
    const auto text = read_exchange_keys_text(c.content);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text.rfind("invalid exchange-keys file: " + c.says, 0), 0u) << text.error().text;
    for (const auto& hidden : {kKey, kSecret, kPassphrase}) EXPECT_EQ(r.error().text.find(hidden), std::string::npos);
  }
}

// Damaged files of every kind, saved with a UTF-8 byte-order mark or
// without, are refused with a text naming the file, never a crash, and the
// text shows no key, secret or passphrase, wherever the damage moved it. A
// mark changes nothing of what a file reads as.
TEST(ExchangeKeysFile, DamagedFilesAreRefusedWithoutShowingASecret) {
  const std::string base = "[" + entry("okx_linear", "demo") + ", [\"bybit_linear\", \"" + kKey + "\", \"" + kSecret +
                           "\", \"testnet\"]]";
  const std::string noise = "\"[]{},: a_0-\\\x01\xff\xef\xbb\xbf";
  const std::string mark = "\xEF\xBB\xBF";
  // A file holding one entry, not the list of them: damaged, it is told as
  // not JSON, never as an object.
  const std::string single = entry("okx_linear", "demo");
  std::mt19937 rng(20240611);
  for (int round = 0; round < 800; ++round) {
    const bool object = round % 2 == 1;
    std::string text = object ? single : base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1 + rng() % 12);
          break;
        case 1:
          text.insert(at, 1, noise[rng() % noise.size()]);
          break;
        default:
          text[at] = noise[rng() % noise.size()];
          break;
      }
    }
    const std::string plain = written("damaged", text);
    const std::string marked = written("damaged-marked", mark + text);
    auto r = load_exchange_keys(plain);
    auto m = load_exchange_keys(marked);
    ASSERT_EQ(static_cast<bool>(r), static_cast<bool>(m)) << text;
    if (r) {  // the damage left a valid file
      EXPECT_EQ(r->size(), m->size());
      continue;
    }
    for (const auto& [path, error] : {std::pair{plain, r.error()}, std::pair{marked, m.error()}}) {
      ASSERT_EQ(error.kind, KeysFileError::Kind::Parse) << text;
      EXPECT_EQ(error.text.rfind("invalid exchange-keys file " + path + " at line ", 0), 0u) << error.text;
      for (const auto& hidden : {kKey, kSecret, kPassphrase})
        EXPECT_EQ(error.text.find(hidden), std::string::npos) << text << "\n" << error.text;
    }
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    if (object && ec) {
      EXPECT_EQ(r.error().text.find("invalid type: map"), std::string::npos) << text << "\n" << r.error().text;
    }
    // The mark is no part of the text: the same refusal, at the same place.
    EXPECT_EQ(m.error().text.substr(m.error().text.find(" at line ")),
              r.error().text.substr(r.error().text.find(" at line ")));
  }
}

// A file saved by a Windows editor begins with a UTF-8 byte-order mark: it
// reads as the same file without. UTF-16 text is told as such.
TEST(ExchangeKeysFile, AByteOrderMarkIsReadAsTheEditorMeantIt) {
  const std::string good = "[" + entry("bybit_linear", "mainnet") + "]";
  auto marked = load_exchange_keys(written("marked", "\xEF\xBB\xBF" + good));
  ASSERT_TRUE(marked) << marked.error().text;
  ASSERT_EQ(marked->size(), 1u);
  EXPECT_EQ(marked->front().api_secret(), kSecret);
  // Only one mark, and only at the start.
  for (const std::string& text : {"\xEF\xBB\xBF\xEF\xBB\xBF" + good, " \xEF\xBB\xBF" + good}) {
    const std::string path = written("marked-twice", text);
    auto r = load_exchange_keys(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("invalid exchange-keys file " + path + " at line 1 column ", 0), 0u)
        << r.error().text;
  }
  for (const std::string& mark : {std::string("\xFF\xFE"), std::string("\xFE\xFF")}) {
    std::string utf16 = mark;
    for (const char c : good) utf16 += mark[0] == '\xFF' ? std::string{c, '\0'} : std::string{'\0', c};
    const std::string path = written("utf16", utf16);
    auto r = load_exchange_keys(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeysFileError::Kind::Parse);
    EXPECT_EQ(r.error().text, "invalid exchange-keys file " + path +
                                  " at line 1 column 0: the file is UTF-16 text (it begins with a UTF-16 byte-order "
                                  "mark); save it as UTF-8");
  }
}


// The outcome of a read on a thread of its own, or nothing when it has not
// ended within the bound (the thread is left to its fate: a read that
// blocks is the fault under test).
std::optional<lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>>
load_within(const std::string& path, std::chrono::seconds bound) {
  using Read = lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>;
  auto promise = std::make_shared<std::promise<Read>>();
  auto done = promise->get_future();
  std::thread([promise, path] { promise->set_value(load_exchange_keys(path)); }).detach();
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// A name at the keys path that is not a regular file (met directly or
// through a link) is refused at once, saying what it is: a named pipe with
// no writer is never waited on, a device never read from.
TEST(ExchangeKeysFile, WhatIsNotARegularFileIsRefusedAtOnceSayingWhatItIs) {
  const std::string dir = ::testing::TempDir() + "keys-file-kinds-" + std::to_string(::getpid()) + "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "folder");
  std::filesystem::create_symlink("/dev/zero", dir + "zero");
  std::filesystem::create_symlink(dir + "pipe", dir + "pipe-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir + "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string tail = ", not a regular file; the exchange-keys file is read from a regular file only";
  const std::vector<std::pair<std::string, std::string>> cases{
      {dir + "pipe", "it is a named pipe"}, {dir + "pipe-link", "it is a named pipe"},
      {"/dev/zero", "it is a device"},      {dir + "zero", "it is a device"},
      {dir + "folder", "it is a folder"},   {sock_path, "it is a socket"},
  };
  for (const auto& [path, says] : cases) {
    auto r = load_within(path, std::chrono::seconds(10));
    ASSERT_TRUE(r) << path << ": the read has not ended";
    ASSERT_FALSE(*r) << path;
    EXPECT_EQ(r->error().kind, KeysFileError::Kind::Open) << path;
    EXPECT_EQ(r->error().text, says + tail) << path;
  }
  ::close(sock);
  // A link to a regular file is followed.
  const std::string good = "[" + entry("bybit_linear", "mainnet") + "]";
  std::filesystem::create_symlink(written("linked", good), dir + "link");
  auto linked = load_exchange_keys(dir + "link");
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(linked->size(), 1u);
  std::filesystem::remove_all(dir);
}

// A file past the bound is refused unread, naming the bound, whatever it
// would parse as; one of the bound's size reads.
TEST(ExchangeKeysFile, AFileLargerThanTheBoundIsRefusedNamingIt) {
  const std::string good = "[" + entry("bybit_linear", "mainnet") + "]";
  const std::string at_bound = std::string(kKeysFileBound - good.size(), ' ') + good;
  auto read = load_exchange_keys(written("at-bound", at_bound));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->size(), 1u);
  for (const std::size_t size : {kKeysFileBound + 1, std::size_t{2} << 20}) {
    const std::string path = written("large", std::string(size - good.size(), ' ') + good);
    auto r = load_exchange_keys(path);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().kind, KeysFileError::Kind::Read);
    EXPECT_EQ(r.error().text,
              "it holds more than 1 MiB (1048576 bytes), the most an exchange-keys file may hold; it is not read");
  }
}

// A folder others may write lets them rename a file of their own over the
// keys file, which the next re-read takes: warned of with the folder and
// its remedy, beside the file's own faults. A sticky folder (1777, as /tmp)
// lets only a file's owner rename it, and says nothing.
TEST(ExchangeKeysFile, AFolderOthersMayWriteGetsTheWarningAndAStickyOneDoesNot) {
  const std::string folder = ::testing::TempDir() + "keys-folder-" + std::to_string(::getpid());
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/keys.json";
  std::ofstream(path, std::ios::binary) << "[" + entry("bybit_linear", "mainnet") + "]";
  const std::string head = "The exchange-keys file " + path + " holds API keys and secrets, yet ";
  const std::string replace = "`chmod o-w " + folder + "`";
  struct Case {
    unsigned folder_mode, file_mode;
    std::string says;
  };
  const std::vector<Case> cases{
      {0777, 0600, head + "its folder " + folder + " (mode 0777) lets other users rename a file of their own over it; "
                   "run " + replace + " (or keep the file in a folder of your own) so that no other user can replace it"},
      {0703, 0600, head + "its folder " + folder + " (mode 0703) lets other users rename a file of their own over it; "
                   "run " + replace + " (or keep the file in a folder of your own) so that no other user can replace it"},
      {0777, 0644, head + "its mode 0644 lets other users read it and its folder " + folder + " (mode 0777) lets other "
                   "users rename a file of their own over it; run `chmod 600 " + path + "` so that only its owner can "
                   "read and change it, and " + replace + " so that no other user can replace it"},
      {01777, 0600, ""},
      {0775, 0600, ""},
      {0700, 0600, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    std::optional<std::string> exposure;
    auto r = load_exchange_keys(path, &exposure);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(exposure.value_or(""), c.says) << std::oct << c.folder_mode;
  }
  // A bare name is the working directory's file: the folder is named whole.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::optional<std::string> exposure;
  ASSERT_TRUE(load_exchange_keys("keys.json", &exposure));
  EXPECT_NE(exposure.value_or("").find(" its folder " + std::filesystem::current_path().string() + " (mode 0777)"),
            std::string::npos)
      << exposure.value_or("");
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
}

// A file that others than its owner may read or change is read as it is,
// with the warning of its mode and what to do; the warning is told once a
// path and again only when it changes, a connect telling it anew.
TEST(ExchangeKeysFile, AFileOthersMayReadOrChangeGetsOneWarning) {
  const std::string good = "[" + entry("bybit_linear", "mainnet") + "]";
  const std::string path = written("modes-" + std::to_string(::getpid()), good);
  const std::string fix = "; run `chmod 600 " + path + "` so that only its owner can read and change it";
  const std::string head = "The exchange-keys file " + path + " holds API keys and secrets, yet its mode ";
  const std::vector<std::pair<unsigned, std::string>> cases{
      {0644, head + "0644 lets other users read it" + fix},
      {0666, head + "0666 lets other users read and change it" + fix},
      {0640, head + "0640 lets other users read it" + fix},
      {0620, head + "0620 lets other users change it" + fix},
      {0600, ""},
      {0400, ""},
  };
  for (const auto& [mode, says] : cases) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    std::optional<std::string> exposure;
    auto r = load_exchange_keys(path, &exposure);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(exposure.value_or(""), says) << std::oct << mode;
  }
  const std::optional<std::string> wide = head + "0644 ...", wider = head + "0666 ...";
  EXPECT_TRUE(exposure_to_tell(path, wide, false));
  EXPECT_FALSE(exposure_to_tell(path, wide, false));   // the next pass
  EXPECT_TRUE(exposure_to_tell(path, wide, true));     // the next connect
  EXPECT_TRUE(exposure_to_tell(path, wider, false));   // it changed
  EXPECT_FALSE(exposure_to_tell(path, std::nullopt, false));
  EXPECT_TRUE(exposure_to_tell(path, wider, false));   // loosened again after a mend
  // Another user's file: only a superuser can give it away.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::optional<std::string> exposure;
  ASSERT_TRUE(load_exchange_keys(path, &exposure));
  EXPECT_EQ(exposure.value_or(""), "The exchange-keys file " + path +
                                       " holds API keys and secrets, yet it is owned by user 65534, who may change it, "
                                       "not by the user the engine runs as (0); make it the engine user's own (chown) "
                                       "and run `chmod 600 " + path + "`");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(load_exchange_keys(path, &exposure));
  EXPECT_EQ(exposure.value_or(""), "The exchange-keys file " + path +
                                       " holds API keys and secrets, yet its mode 0640 lets other users read it and it "
                                       "is owned by user 65534, who may change it, not by the user the engine runs as "
                                       "(0); make it the engine user's own (chown) and run `chmod 600 " + path + "`");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::trader
