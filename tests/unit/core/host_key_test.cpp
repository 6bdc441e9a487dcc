/*
 * Tests reading an Ed25519 host key out of authorized_keys text. The inputs are built from the
 * inside out: wireString makes the key blob, encodeBase64 turns it into text, and the cases put
 * options, comments, blank lines or damage around it. One suite expects the same blob from every
 * input, the other expects no Ed25519 key from any of its inputs.
 */
#include "core/host_key.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/codec.h"

namespace tw::core {
namespace {

// SSH writes a string as a four-byte length, highest byte first, followed by its bytes:
// "ssh-ed25519" starts with 00 00 00 0b.
std::string wireString(std::string_view s) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(s.size() >> shift & 0xff);
  return out + std::string(s);
}

// An Ed25519 public key has 32 bytes, so the blob has 4 + 11 + 4 + 32 = 51. That is a multiple of
// three, so its base64 is 68 characters with no padding, and cutting one off leaves a length that
// cannot be decoded.
const std::string keyBytes(32, '\x5a');
const std::string ed25519Blob = wireString("ssh-ed25519") + wireString(keyBytes);
const std::string key = encodeBase64(ed25519Blob);
const std::string line = "ssh-ed25519 " + key + " machine@reference";

const std::string rsaLine =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDMbC8ALw55lLSd9VHHw92oiBGrB0Zw4Mla9nTY/m07z1hybw79p/kd9w3ZkgXsrCuL3SiKFonLgikdf9"
    "ThrLwBAOhjC04grCh3Ul56Bsit2W+PKKrIhhIDfZm9Ny1ndlpyGM19F0TITRyyhf6nah714HDWRDZSiKfEMXnEozCx0Q== rsa@test";
const std::string ecdsaLine =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBPLMU61kKchGhvI3/LVlXeNAcdGWnKWWhzp2LzrKGegY"
    "af/pcTQzYnaXjToW697AMr1C03clxA+eiCT1x0wpljI= ec@test";

// Both suites take their inputs in this type, the refused ones too.
struct accepted {
  const char* name;
  std::string text;
};

// The case's name instead of its bytes, so test names stay the same between builds.
void PrintTo(const accepted& c, std::ostream* out) { *out << c.name; }

class acceptedKey : public testing::TestWithParam<accepted> {};

TEST_P(acceptedKey, givesTheEd25519Blob) {
  auto read = readAuthorizedKey(GetParam().text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->type, "ssh-ed25519");
  EXPECT_EQ(read->blob, ed25519Blob);
}

// The type comes from the blob, so a wrong word in front of the key does no harm. A line whose key
// cannot be read, or is only five bytes long, is passed over and the next one counts.
INSTANTIATE_TEST_SUITE_P(
    hostKey, acceptedKey,
    testing::Values(accepted{"commentAndLineFeed", line + "\n"}, accepted{"bare", "ssh-ed25519 " + key},
                    accepted{"carriageReturnLineFeed", line + "\r\n"},
                    accepted{"blankAndCommentLinesFirst", "\n# the machine\n \t\n" + line + "\n"},
                    accepted{"surroundingBlanks", "  \t" + line + " \t"},
                    accepted{"options", "no-pty,from=\"10.0.0.1\" " + line},
                    accepted{"quotedBlankInOptions", "command=\"echo a b\",no-pty " + line + "\n"},
                    accepted{"typeWordIsNotTrusted", "ssh-rsa " + key + " comment"},
                    accepted{"unreadableLineSkipped", "ssh-ed25519 AAAA-not-base64\n" + line},
                    accepted{"shortKeySkipped",
                             "ssh-ed25519 " + encodeBase64(wireString("ssh-ed25519") + wireString("short")) + "\n" + line}),
    [](const auto& info) { return std::string(info.param.name); });

class refusedKey : public testing::TestWithParam<accepted> {};

TEST_P(refusedKey, isNotAHostKey) {
  auto read = readAuthorizedKey(GetParam().text);
  // A refusal takes either of two forms, so a caller must test the type as well as the presence of
  // a key.
  EXPECT_TRUE(!read.has_value() || read->type != "ssh-ed25519");
}

// Nothing may follow the key's own line end, not even a blank. With an RSA line first, the Ed25519
// key after it is not used.
INSTANTIATE_TEST_SUITE_P(
    hostKey, refusedKey,
    testing::Values(
        accepted{"empty", ""}, accepted{"onlyBlankLines", "\n\n  \n"}, accepted{"onlyComment", "# " + line + "\n"},
        accepted{"emptyLineAfter", line + "\n\n"}, accepted{"secondLine", line + "\n" + line},
        accepted{"anythingAfterLineEnd", line + "\n "}, accepted{"rsa", rsaLine + "\n"}, accepted{"ecdsa", ecdsaLine},
        accepted{"rsaBeforeEd25519", rsaLine + "\n" + line}, accepted{"typeWordOnly", "ssh-ed25519"},
        accepted{"keyOnly", key}, accepted{"keyBeforeType", key + " ssh-ed25519"},
        accepted{"missingPadding", "ssh-ed25519 " + key.substr(0, key.size() - 1)},
        accepted{"paddingInside", "ssh-ed25519 AAAA=AAA" + key},
        accepted{"trailingBytesInBlob", "ssh-ed25519 " + encodeBase64(ed25519Blob + wireString("x"))},
        accepted{"longKey", "ssh-ed25519 " + encodeBase64(wireString("ssh-ed25519") + wireString(keyBytes + "x"))},
        accepted{"truncatedBlob", "ssh-ed25519 " + encodeBase64(ed25519Blob.substr(0, 40))},
        accepted{"unknownType", "ssh-foo " + encodeBase64(wireString("ssh-foo") + wireString(keyBytes))},
        accepted{"unmatchedQuote", "command=\"echo " + line}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(hostKey, otherTypesAreReadAsTheirType) {
  // Shows that the RSA and ECDSA cases above are refused for their type, not because they could
  // not be read.
  EXPECT_EQ(readAuthorizedKey(rsaLine)->type, "ssh-rsa");
  EXPECT_EQ(readAuthorizedKey(ecdsaLine)->type, "ecdsa-sha2-nistp256");
}

}  // namespace
}  // namespace tw::core
