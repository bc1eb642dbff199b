// Release signatures: the platform's P-256 signatures against signatures and keys that the
// openssl tool wrote (tests/fixtures/signature), the rules of what is signed, and the
// client's check of a release file against a real HTTP server.
#include "common/release_signature.h"
#include "publisher/release_signer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "platform/error.h"
#include "platform/signature.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv {
namespace {

using platform::DecodeBase64;
using platform::SigningKey;
using platform::VerifySignature;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(NORV_FIXTURES_DIR) + "/signature/" + name);
}

std::string TestPublicKey() { return DecodeBase64(Fixture("test-key.pub.b64")); }

// --- base64 ------------------------------------------------------------------------------

TEST(DecodeBase64Test, Table) {
  const struct {
    const char* text;
    std::string bytes;
  } kValid[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ", "A"},  // padding may be left out
      {"QUI", "AB"},
      {" QU\r\nJD\tRA== \n", "ABCD"},
      {"AP8A/w+/", std::string("\x00\xFF\x00\xFF\x0F\xBF", 6)},
  };
  for (const auto& c : kValid) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;

  for (const char* text : {"Q", "QUJDR", "QQ=", "QQ===", "Q=Q=", "QUJD=", "QU-D", "QUJ_", "QU\"D"})
    EXPECT_THROW(DecodeBase64(text), platform::SystemError) << text;
}

// --- signatures --------------------------------------------------------------------------

const std::string kMessage = "UpdateNorv signature 1\nVERSION.XML\n<ROOT/>\r\n";

TEST(SignatureTest, SignatureOfTheOpensslToolVerifies) {
  const std::string message = SignedMessage("VERSION.XML", Fixture("VERSION.XML"));
  const std::string signature = Fixture("VERSION.XML.openssl.sig");
  EXPECT_TRUE(VerifySignature(TestPublicKey(), message, signature));
  EXPECT_FALSE(VerifySignature(TestPublicKey(), message + " ", signature));
  EXPECT_FALSE(VerifySignature(DecodeBase64(Fixture("other-key.pub.b64")), message, signature));
}

// Written by UpdateNorv.exe -mkver with test-key.pem: what the Windows build signs, the
// POSIX build accepts (and the other way round, by the same fixture under Wine).
TEST(SignatureTest, SignatureOfTheWindowsBuildVerifies) {
  const std::string message = SignedMessage("VERSION.XML", Fixture("VERSION.XML.windows"));
  EXPECT_TRUE(VerifySignature(TestPublicKey(), message, Fixture("VERSION.XML.windows.sig")));
}

TEST(SignatureTest, OwnSignatureVerifiesUnderItsKeyOnly) {
  // Both PEM forms that the openssl tool writes for an EC key.
  for (const char* name : {"test-key.pem", "test-key-sec1.pem"}) {
    const SigningKey key = SigningKey::FromPem(Fixture(name));
    EXPECT_EQ(key.PublicKeyDer(), TestPublicKey()) << name;
    const std::string signature = key.Sign(kMessage);
    EXPECT_TRUE(VerifySignature(TestPublicKey(), kMessage, signature)) << name;
    EXPECT_FALSE(VerifySignature(TestPublicKey(), kMessage.substr(1), signature)) << name;
    EXPECT_FALSE(VerifySignature(DecodeBase64(Fixture("other-key.pub.b64")), kMessage, signature))
        << name;
  }
  // Large messages too (the updater copy is signed whole).
  const SigningKey key = SigningKey::FromPem(Fixture("test-key.pem"));
  const std::string big(3 << 20, 'x');
  EXPECT_TRUE(VerifySignature(TestPublicKey(), big, key.Sign(big)));
}

// Only the strict DER form counts, as with the openssl tool: a signature that is not well
// formed is not valid, and never an error.
TEST(SignatureTest, MalformedSignaturesAreNotValid) {
  const std::string good = Fixture("VERSION.XML.openssl.sig");
  const std::string message = SignedMessage("VERSION.XML", Fixture("VERSION.XML"));
  ASSERT_TRUE(VerifySignature(TestPublicKey(), message, good));
  ASSERT_EQ(good[0], '\x30');
  ASSERT_EQ(static_cast<size_t>(good[1]) + 2, good.size());

  // r with one more leading zero byte than its minimal form.
  const size_t r_length = static_cast<unsigned char>(good[3]);
  std::string padded = good;
  padded[1] = static_cast<char>(good[1] + 1);
  padded[3] = static_cast<char>(r_length + 1);
  padded.insert(4, 1, '\0');

  const struct {
    const char* name;
    std::string signature;
  } kCases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing byte", good + '\0'},
      {"not minimal", padded},
      {"raw r and s", std::string(64, '\x11')},
      {"other tag", "\x31" + good.substr(1)},
  };
  for (const auto& c : kCases)
    EXPECT_FALSE(VerifySignature(TestPublicKey(), message, c.signature)) << c.name;
}

TEST(SignatureTest, KeysOfAnotherFormAreRefused) {
  for (const char* name : {"p384-key.pem", "encrypted-key.pem", "test-key.pub.b64"})
    EXPECT_THROW(SigningKey::FromPem(Fixture(name)), platform::SystemError) << name;
  EXPECT_THROW(SigningKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
               platform::SystemError);

  const std::string signature = Fixture("VERSION.XML.openssl.sig");
  const std::string key = TestPublicKey();
  for (const std::string& bad : {std::string(), key.substr(0, key.size() - 1), key + '\0',
                                 std::string("not a key"),
                                 DecodeBase64(Fixture("test-key.compressed.pub.b64"))})
    EXPECT_THROW(VerifySignature(bad, kMessage, signature), platform::SystemError);
}

// --- what is signed ----------------------------------------------------------------------

TEST(ReleaseSignatureTest, MessageAndPaths) {
  EXPECT_EQ(SignedMessage("2.5.0.17/UPDATE.XML", std::string("a\0b", 3)),
            std::string("UpdateNorv signature 1\n2.5.0.17/UPDATE.XML\na\0b", 46));
  EXPECT_EQ(DescriptorReleasePath(), "VERSION.XML");
  EXPECT_EQ(ManifestReleasePath("2.5.0.17"), "2.5.0.17/UPDATE.XML");
  EXPECT_EQ(UpdaterReleasePath("UPDATENORV.EXE"), "UPDATENORV.EXE");
}

TEST(ReleaseSignatureTest, SignerWritesTheSignatureBesideTheFile) {
  TempDir dir;
  WriteFile(dir / "UPDATE.XML", "<UPDATE/>");
  WriteFile(dir / "key.pem", Fixture("test-key.pem"));
  TempDir program;
  const auto signer = ReleaseSigner::FromFile(dir / "key.pem", program.path());
  signer.Sign(dir / "UPDATE.XML", "2.5.0.17/UPDATE.XML");
  EXPECT_TRUE(VerifySignature(TestPublicKey(), SignedMessage("2.5.0.17/UPDATE.XML", "<UPDATE/>"),
                              ReadFile(dir / "UPDATE.XML.sig")));
  EXPECT_FALSE(VerifySignature(TestPublicKey(), SignedMessage("2.5.0.18/UPDATE.XML", "<UPDATE/>"),
                               ReadFile(dir / "UPDATE.XML.sig")));
}

TEST(ReleaseSignatureTest, LiesInside) {
  TempDir root;
  const std::string folder = root / "app";
  std::filesystem::create_directories(folder + "/sub");
  WriteFile(root / "app2/key.pem", "");
  const struct {
    std::string path;
    bool inside;
  } kCases[] = {
      {folder + "/key.pem", true},
      {folder + "/sub/../sub/key.pem", true},
      {folder + "/sub/not yet there.pem", true},
      {folder, true},
      {root / "APP/key.pem", true},  // a doubt counts as inside
      {folder + "/../key.pem", false},
      {root / "app2/key.pem", false},  // same beginning, another folder
      {root / "key.pem", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LiesInside(c.path, folder), c.inside) << c.path;
    EXPECT_EQ(LiesInside(c.path, folder + "/"), c.inside) << c.path;
  }
  // A link outside that leads into the folder (where the system lets the test make one).
  std::error_code error;
  std::filesystem::create_directory_symlink(folder, root / "link", error);
  if (!error) {
    EXPECT_TRUE(LiesInside(root / "link/key.pem", folder));
  }
}

// --- the client's check, against a real server -------------------------------------------

class SignatureCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bytes = Fixture("VERSION.XML");
    WriteFile(root_ / "VERSION.XML", bytes);
    WriteFile(root_ / "VERSION.XML.sig", Fixture("VERSION.XML.openssl.sig"));
    WriteFile(root_ / "2.5.0.17/UPDATE.XML", bytes);  // the same bytes at another path
    WriteFile(root_ / "2.5.0.17/UPDATE.XML.sig", Fixture("VERSION.XML.openssl.sig"));
    WriteFile(root_ / "big/VERSION.XML.sig", std::string(5000, '\x30'));
    server_ = std::make_unique<test::FaultServer>(root_.path());
    client_ = http::CreateHttpClient();
  }

  std::string Check(const std::string& key, const std::string& url_path,
                    const std::string& release_path, const std::string& bytes) {
    return ReleaseSignatureProblem(key, server_->Url(url_path), release_path, bytes, *client_);
  }

  TempDir root_;
  std::unique_ptr<test::FaultServer> server_;
  std::unique_ptr<http::HttpClient> client_;
};

TEST_F(SignatureCheckTest, ValidSignaturePasses) {
  EXPECT_EQ(Check(Fixture("test-key.pub.b64"), "/VERSION.XML", "VERSION.XML", Fixture("VERSION.XML")),
            "");
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{"/VERSION.XML.sig"});
}

TEST_F(SignatureCheckTest, EachFailureNamesTheFileAndWhy) {
  const std::string bytes = Fixture("VERSION.XML");
  const std::string good_key = Fixture("test-key.pub.b64");
  const std::string url = server_->Url("/");
  const struct {
    const char* name;
    std::string key, url_path, release_path, bytes, problem;
  } kCases[] = {
      {"changed file", good_key, "/VERSION.XML", "VERSION.XML", bytes + " ",
       "подпись " + url + "VERSION.XML.sig не соответствует файлу и ключу PublicKey"},
      {"another path", good_key, "/2.5.0.17/UPDATE.XML", "2.5.0.17/UPDATE.XML", bytes,
       "подпись " + url + "2.5.0.17/UPDATE.XML.sig не соответствует файлу и ключу PublicKey"},
      {"wrong key", Fixture("other-key.pub.b64"), "/VERSION.XML", "VERSION.XML", bytes,
       "подпись " + url + "VERSION.XML.sig не соответствует файлу и ключу PublicKey"},
      {"no signature", good_key, "/missing/VERSION.XML", "VERSION.XML", bytes,
       "нет подписи " + url + "missing/VERSION.XML.sig, ответ сервера 404"},
      {"too long", good_key, "/big/VERSION.XML", "VERSION.XML", bytes,
       "файл " + url + "big/VERSION.XML.sig не является подписью"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Check(c.key, c.url_path, c.release_path, c.bytes),
              "Файл не прошёл проверку подписи: " + server_->Url(c.url_path) + " (" + c.problem + ")")
        << c.name;
  }

  // A key that cannot be read fails every check, and says it is the configuration's key that
  // is wrong, even where the server signs nothing at all.
  for (const char* path : {"/VERSION.XML", "/missing/VERSION.XML"}) {
    for (const char* key : {"not base64!", "QUJD"}) {
      const std::string problem = Check(key, path, "VERSION.XML", bytes);
      EXPECT_EQ(problem.rfind("Ключ PublicKey в updconf.ini не читается (", 0), 0u) << problem;
      EXPECT_NE(problem.find("; файл " + server_->Url(path) + " не проверен и не принят"), std::string::npos) << problem;
      EXPECT_EQ(problem.find("нет подписи"), std::string::npos) << problem;
      EXPECT_EQ(norv::PublicKeyProblem(key), problem.substr(0, problem.find("; файл ")));
    }
  }
  EXPECT_EQ(norv::PublicKeyProblem(good_key), "");
}

}  // namespace
}  // namespace norv
