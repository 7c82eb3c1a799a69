// Loading a certificate and key, the key file's permission warning, and the
// first-bytes test of a fresh connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "net/tls.h"
#include "net/tls_sniff.h"
#include "scratch_dir.h"
#include "test_tls_support.h"

namespace {

// The tests here load certificate and key files made with the openssl command, and classify fresh
// connections by their first byte. TlsFiles creates its files once and shares them among its
// tests, which go from a single tls_context::load through the key's file mode and the combined
// settings to replacing a loaded pair in tls_contexts. Failures are checked by their error text as
// well as by the missing context. The sniffing tests need no files: one passes bytes directly, the
// other peeks at socket pairs.
bool write_text(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write;
  // buffered data that cannot be written may also show up only here.
  return fclose(file) == 0 && ok;
}

// Two pairs for localhost and a few broken files beside them, made once.
class TlsFiles : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The pairs come first because the encrypted key
  // is derived from first_.key.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>("chat-tls");
    first_ = make_cert_pair(dir_->file("first"));
    second_ = make_cert_pair(dir_->file("second"));
    write_text(dir_->file("garbage.pem"), "this is not PEM\n");
    write_text(dir_->file("empty.pem"), "");
    // This is the first pair's own key, so its refusal beside first_.cert comes from the
    // passphrase and not from a mismatch.
    run_quietly("openssl pkey -in '" + first_.key + "' -aes256 -passout pass:secret -out '" +
                dir_->file("encrypted.pem") + "'");
    // A pair of another key type: OpenSSL alone would keep an EC key beside
    // an RSA certificate instead of calling them a mismatch.
    run_quietly("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout '" +
                dir_->file("rsa-key.pem") + "' -out '" + dir_->file("rsa-cert.pem") + "'");
  }
  // Lets go of the directory after the suite's last test instead of at program exit, where a
  // static would otherwise be destroyed.
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // Static because each test gets its own fixture object while the files must outlast them all.
  static std::unique_ptr<ScratchDir> dir_;  // the suite's files
  static cert_pair first_;
  static cert_pair second_;
};

std::unique_ptr<ScratchDir> TlsFiles::dir_;
cert_pair TlsFiles::first_;
cert_pair TlsFiles::second_;

TEST_F(TlsFiles, LoadsAPairAndNamesItsSubject) {
  std::string error = "untouched";
  const std::shared_ptr<tls_context> context = tls_context::load(first_.cert, first_.key, &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(context->subject(), "CN=localhost");
  EXPECT_NE(context->native(), nullptr);
}

// Each refusal names the file at fault and gives a reason.
TEST_F(TlsFiles, RefusesBadFilesNamingTheFile) {
  struct refusal {
    const char* what;
    std::string cert;
    std::string key;
    std::string expected;  // a part of the error line
  };
  // An expected text that ends in ": " leaves the reason open; the others pin it down. In the
  // mismatched rows each file is sound alone and only the combination is refused, and the message
  // then names both files.
  const refusal cases[] = {
      {"missing certificate", file("none.pem"), first_.key,
       "Cannot read TLS certificate " + file("none.pem") + ": No such file or directory"},
      {"missing key", first_.cert, file("none.pem"),
       "Cannot read TLS key " + file("none.pem") + ": No such file or directory"},
      {"garbage certificate", file("garbage.pem"), first_.key,
       "Cannot load TLS certificate " + file("garbage.pem") + ": no start line"},
      {"empty certificate", file("empty.pem"), first_.key,
       "Cannot load TLS certificate " + file("empty.pem") + ": "},
      {"key given as certificate", first_.key, first_.key,
       "Cannot load TLS certificate " + first_.key + ": "},
      {"garbage key", first_.cert, file("garbage.pem"),
       "Cannot load TLS key " + file("garbage.pem") + ": "},
      {"certificate given as key", first_.cert, first_.cert,
       "Cannot load TLS key " + first_.cert + ": "},
      {"key with a passphrase", first_.cert, file("encrypted.pem"),
       "Cannot load TLS key " + file("encrypted.pem") + ": it has a passphrase"},
      {"directory as key", first_.cert, dir_->path(),
       "Cannot read TLS key " + dir_->path() + ": Is a directory"},
      {"mismatched pair", first_.cert, second_.key,
       "TLS key " + second_.key + " does not match the certificate " + first_.cert},
      {"key of another type", file("rsa-cert.pem"), first_.key,
       "TLS key " + first_.key + " does not match the certificate " + file("rsa-cert.pem")},
  };
  for (const refusal& c : cases) {
    std::string error;
    EXPECT_EQ(tls_context::load(c.cert, c.key, &error), nullptr) << c.what;
    // rfind with position 0 matches only at the start, so the error must begin with the expected
    // text.
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.what << ": " << error;
    EXPECT_GT(error.size(), c.expected.size() - 1) << c.what << ": no reason in " << error;
    // Whatever the reason, the error has to stay on a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(TlsFiles, WarnsOfAKeyOthersMayRead) {
  struct mode_case {
    mode_t mode;
    bool warns;
  };
  // Only read permission for the group or for others counts: 0620 lets the group write and gives
  // no warning, while 0640 and 0604 each add one read bit and do.
  const mode_case cases[] = {
      {0600, false}, {0400, false}, {0620, false}, {0640, true}, {0604, true}, {0644, true},
  };
  const std::string key = file("mode-key.pem");
  // The content is no real key, so the warning can depend only on the file's mode.
  ASSERT_TRUE(write_text(key, "key\n"));
  for (const mode_case& c : cases) {
    // chmod sets the mode exactly, whereas a mode given at creation would be narrowed by the
    // umask.
    ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
    const std::string warning = tls_key_permission_warning(key);
    if (c.warns) {
      char mode[8];
      // Four octal digits with a leading zero, so mode 0640 is looked for as "0640" in the
      // warning.
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(warning.find(key), std::string::npos) << std::oct << c.mode << ": " << warning;
      EXPECT_NE(warning.find(mode), std::string::npos) << std::oct << c.mode << ": " << warning;
    } else {
      EXPECT_EQ(warning, "") << std::oct << c.mode;
    }
  }
  // A missing file gives no permission warning; loading it reports the error instead.
  EXPECT_EQ(tls_key_permission_warning(file("none.pem")), "");
  EXPECT_EQ(tls_key_permission_warning(first_.key), "") << "make-cert must make a 0600 key";
}

// The settings as a whole: which combinations stop the start.
TEST_F(TlsFiles, SettingsStopTheStartWhenIncomplete) {
  struct settings_case {
    std::string cert;
    std::string key;
    bool require_tls;
    bool loads;
    std::string error;  // a part of it; "" for none
  };
  // Neither file set is a valid start without TLS, unless require_tls is on. Just one of the two
  // is an error either way, and with require_tls on the message still names the missing half.
  const settings_case cases[] = {
      {"", "", false, false, ""},
      {"", "", true, false, "require_tls is set but tls_cert and tls_key are not"},
      {first_.cert, "", false, false, "tls_cert is set but tls_key is not"},
      {"", first_.key, true, false, "tls_key is set but tls_cert is not"},
      {first_.cert, first_.key, false, true, ""},
      {first_.cert, first_.key, true, true, ""},
      {first_.cert, second_.key, true, false, "does not match the certificate"},
  };
  for (const settings_case& c : cases) {
    const std::string name = "'" + c.cert + "' '" + c.key + "' " + (c.require_tls ? "required" : "");
    const tls_start start = tls_start_from_settings(c.cert, c.key, c.require_tls);
    EXPECT_EQ(start.context != nullptr, c.loads) << name;
    if (c.error.empty()) {
      EXPECT_EQ(start.error, "") << name;
    } else {
      EXPECT_NE(start.error.find(c.error), std::string::npos) << name << ": " << start.error;
    }
    // No warning is expected even in the failing rows, since the generated keys are readable by
    // their owner alone.
    EXPECT_EQ(start.warning, "") << name;
  }
  const std::string open_key = file("open-key.pem");
  // The mode is changed on a copy because the other tests rely on first_.key giving no warning.
  ASSERT_TRUE(run_quietly("cp '" + first_.key + "' '" + open_key + "' && chmod 644 '" + open_key + "'"));
  const tls_start start = tls_start_from_settings(first_.cert, open_key, false);
  EXPECT_NE(start.context, nullptr) << "a readable key is a warning, not an error";
  EXPECT_NE(start.warning.find(open_key), std::string::npos) << start.warning;
}

TEST_F(TlsFiles, ReloadKeepsTheOldPairWhenTheNewOneIsBad) {
  tls_contexts contexts;
  // Before the first successful reload there is no context at all.
  EXPECT_EQ(contexts.current(), nullptr);
  std::string error;
  ASSERT_TRUE(contexts.reload(first_.cert, first_.key, &error)) << error;
  // Holding this reference keeps the first context alive, so a later one cannot get the same
  // address and the pointer comparisons below are reliable.
  const std::shared_ptr<const tls_context> loaded = contexts.current();
  ASSERT_NE(loaded, nullptr);

  EXPECT_FALSE(contexts.reload(first_.cert, second_.key, &error));
  EXPECT_NE(error.find("does not match"), std::string::npos) << error;
  // The same object must still be there, not an equal one loaded again.
  EXPECT_EQ(contexts.current(), loaded);

  // A failed reload does not stand in the way of a later good one.
  ASSERT_TRUE(contexts.reload(second_.cert, second_.key, &error)) << error;
  EXPECT_NE(contexts.current(), loaded);
  EXPECT_NE(contexts.current(), nullptr);
}

TEST(TlsSniff, OnlyTheFirstByteDecides) {
  struct sniff_case {
    std::string bytes;
    connection_kind expected;
  };
  // No bytes means undecided, 0x16 in first place means TLS, and any other first byte means plain,
  // even with 0x16 right behind it. The row that starts with a zero byte passes its length, since
  // the literal alone would make an empty string and come out undecided.
  const sniff_case cases[] = {
      {"", connection_kind::undecided},
      {"\x16", connection_kind::tls},
      {"\x16\x03\x01\x02\x00", connection_kind::tls},
      {"\x16garbage", connection_kind::tls},
      {"LOGIN alice 0123\n", connection_kind::plain},
      {std::string("\0\x16", 2), connection_kind::plain},
      {"\x15\x03\x03", connection_kind::plain},
      {"\x80\x2e\x01", connection_kind::plain},  // an SSL 2 hello is refused as text
  };
  for (const sniff_case& c : cases) {
    // The bytes are passed as unsigned, so 0x80 is not seen as a negative value where char is
    // signed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(connection_kind_of(bytes, c.bytes.size()), c.expected) << testing::PrintToString(c.bytes);
  }
}

// The peek leaves the byte in the socket for whichever side reads next.
TEST(TlsSniff, PeekTakesNothingFromTheSocket) {
  socket_pair pair = make_socket_pair();
  // An open connection that has sent nothing is answered at once as undecided; a peek that waited
  // for data would hang here.
  EXPECT_EQ(connection_kind_peek(pair.server.get()), connection_kind::undecided);

  ASSERT_EQ(send(pair.client.get(), "\x16\x03", 2, 0), 2);
  EXPECT_EQ(connection_kind_peek(pair.server.get()), connection_kind::tls);
  // Asked again on purpose: a peek that consumed the first byte would now see 0x03 and answer
  // plain.
  EXPECT_EQ(connection_kind_peek(pair.server.get()), connection_kind::tls);
  char bytes[4] = {};
  // Both bytes sent must still arrive after the two peeks.
  ASSERT_EQ(recv(pair.server.get(), bytes, sizeof bytes, 0), 2);
  EXPECT_EQ(bytes[0], '\x16');

  socket_pair text = make_socket_pair();
  ASSERT_EQ(send(text.client.get(), "L", 1, 0), 1);
  EXPECT_EQ(connection_kind_peek(text.server.get()), connection_kind::plain);

  socket_pair gone = make_socket_pair();
  // A closed peer is told apart from a silent one: the answer is plain, as no further byte can
  // come to settle it.
  gone.client.reset();
  EXPECT_EQ(connection_kind_peek(gone.server.get()), connection_kind::plain);
}

}  // namespace
