/*
 * Checks the BLAKE3 functions and hasher against reference digests in plain, keyed, derive-key and
 * long-output form, repeating the work under several caps on kernel width. The table holds only
 * lengths and hex strings; pattern and test_key rebuild the inputs, so those helpers and the table
 * must change together. The fixture sets the cap before each parameterised case and restores it
 * afterwards, since it stays in force beyond the call. Two further tests, outside the fixture,
 * cover finalizing midway and the relation between outputs of different lengths.
 */
#include "common/crypto/blake3.hpp"

#include "common/crypto/base64.hpp"
#include "common/crypto/blake3_simd.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zorvik::crypto {
namespace {

// Reference digests made with b3sum 1.2.0 over the input byte i = i % 251:
// plain, keyed (key bytes 0x40..0x5f), --derive-key with kContext, and the
// first 131 bytes of the plain output stream.
struct Vector {
  // Input length in bytes; the input itself is pattern(len).
  std::size_t len;
  // Lower-case hex, 64 characters for 32 bytes, compared as text with what hex_encode returns.
  const char* hash;
  const char* keyed;
  const char* derived;
  // 131 bytes are two 64-byte output blocks plus 3 bytes, so the output has to cross block edges
  // and stop inside the third. The first 64 hex characters repeat the hash column.
  const char* xof131;
};

// The derived column depends on every byte of this string, so editing it invalidates that whole
// column.
constexpr const char* kContext = "zorvik 2024 test derive context";

// The lengths sit where the hashing changes shape. 63, 64 and 65 surround one block, and 1023,
// 1024 and 1025 surround one chunk. 4097 and 8193 are 4 and 8 whole chunks plus one byte, 16384 is
// exactly 16 chunks, and 17409 is 17 chunks plus one byte. 31744 is 31 chunks, or 16 + 8 + 4 + 2 +
// 1, which leaves a remainder at each kernel width. 100000 ends in a partial chunk of 672 bytes
// after 97 whole ones.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "0f98b04f8ae91f2d32500fe8a0fcad43451089e360c0879c93203cb512b52382",
     "55d30b654b952fa15785b0c0d33927740373c8bc5557822577112ef53f0eddc7",
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09f"
     "cd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459"
     "cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "cd5d61b83a69602617cbc453e54e4ae2248c48f30d9de1871cd50741c77f9bfb",
     "4970c222a51cfdbe40a51cf2ac6ed5dad7ad51c43937077f816f91bc410db4e7",
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d"
     "1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329"
     "886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
     "77a3059520e126d0f23f3934ea4601634b99f8881e584c991f6934a7e2fa85df",
     "e75c7dd4a7bf10da8502fa0e4c674f3a79f5a2fe7e08c367e5c1249b2684ecb0",
     "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b1197012b1e7d9af4d7cb7bdd"
     "1f3bb49a90a9b5dec3ea2bbc6eaebce77f4e470cbf4687093b5352f04e4a4570fba233164e6acc36900e35d1"
     "85886a827f7ea9bdc1e5c3ce88b095a200e62c10c043b3e9bc6cb9b6ac4dfa51794b02ace9f98779040755"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
     "2d2d85173bdf5622825d93ca90623c16edb2155b1ae59abe3f273b642c484499",
     "27bf001f25d1609b5c82b898eab555d1d119a6ac0b30715a5cf40b5cacd4e789",
     "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc9cc56cb831ffe33ea8e7e1"
     "d1df09b26efd2767670066aa82d023b1dfe8ab1b2b7fbb5b97592d46ffe3e05a6a9b592e2949c74160e46743"
     "01bc3f97e04903f8c6cf95b863174c33228924cdef7ae47559b10b294acd660666c4538833582b43f82d74"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
     "59d36bf93bd6c6aae8f3d813df8da5e8b08b5badbd9982af871b112b664ca985",
     "37bd85e78d65856f20f5873ebeb6a3d848daf778eaca2df0920cce8b318acb6f",
     "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e16e0a4749d6811dd1d6d12"
     "65c29729b1b75a9ac346cf93f0e1d7296dfcfd4313b3a227faaaaf7757cc95b4e87a49be3b8a270a12020233"
     "509b1c3632b3485eef309d0abc4a4a696c9decc6e90454b53b000f456a3f10079072baaf7a981653221f2c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "d09fddf6fbac5ed7bae2c23e0bdd8772fb7ceee230540bed6d111c71be4c3ea0",
     "ad2cc6c4a6f1bca9d15a7d2a84de84b88ba8c0c0b26a8b4d5de6ee47c1a09d81",
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b156075"
     "00e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906"
     "a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "e78ab63117ee72bab3b0020ab7514819d8fa4574f20cd99e715e9898b7b4e63d",
     "6387a8b38ff920716c255e3e97d7e5140ea56d4bdb580e8c8a6c818748b9fce8",
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8"
     "fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086b"
     "b22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "d310efe52316b4a82746a9c455912b760789f26ec401541e90072b8769fa0ef9",
     "0981ca3472cfce2444c6354899b74eadf307b97ed9ba225e84ecb37f8ceacef0",
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e"
     "52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cd"
     "c98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "05d2527f618c23959fa2762f9a9f93660486ebc2b22f65b3043b38bb2159753c",
     "37f973caf63476de4564da90724b2ff39061d97da18e5b105458c6f89f381a56",
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698"
     "cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3"
     "c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "1d438c4f11fe52c102f5c88dcf49d2ee130f0292fed718663f087d0fb9d01ea6",
     "643754363f0768410ffc2ab55994abdbbc95a9bf1c963dc0b0c9922fe36a7ccb",
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e"
     "0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413"
     "719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "d02a2d3ccb2ce2d94a20d128f5047d936a58caa02dfdc6966076db2a24b47bf4",
     "2c939abc350165b8c94099617ee43eae6781034bc041afb54a25e99c6c8ed46c",
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc"
     "94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c8879"
     "3fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "f6751b19073db6780a0234fd3430ad3b3e4696a675bc3725e302c793d89915eb",
     "3be1f47b44ccb0b1ccb69db1ad419c8b7af4380ee472e3a601cc8c47f193f8e3",
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eac"
     "fa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd4"
     "97b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "e71808d1a3e9eafd7c6ba96ef97582b24de421ae39dadb74b5dc68a6e2ea3470",
     "552175d089f26595b8cf9db8e8fa1e076daad313c87a2f561befd9ff0a404447",
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b"
     "9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78"
     "b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "9a24c17f941ad817d727730863befb72092371ec7ddc0c368a48abe7a50b5fc4",
     "790043c0559c2a08eaf733a8fcaf9ab27636c6165910c5ee17e2340bf4e38022",
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa5"
     "8d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa8"
     "83cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893"},
    {17409, "50bc54238ac9271c9f3471f5206a04eb25d2e26b3214ed971cc55230b0d22864",
     "c33a70887a6c3dd0d65dacd81a8bc3a7087b7d2d46b36b0351b61e28c6d1b641",
     "b2cc88919df80056690b0fdeb08c426232f0860e6dc302152a2a8f776736bdfd",
     "50bc54238ac9271c9f3471f5206a04eb25d2e26b3214ed971cc55230b0d2286425581be8e8db8aa41a4b5d41"
     "dce39d2849069883f37163bc3a78b523d9673e55ed109b7bed70b518d90f2afaf51f96d7facc0602043742b3"
     "f85b5c7cf5368e2ccaac2680585f5ed6c4e37b547754685ed5bb45ea5d8ba53bc74f25a5073337cceda402"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "cadb181fdf6fad8a70e669b8d389dfd447a101b4a2998ac1005100571f37be30",
     "6150d398f2bdf0cd87e150c702b1a3118f45adbc4003c472ede5abf719aab484",
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd"
     "55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f31214"
     "7e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe",
     "e0d2f72a4d354ee86e0a93386418dccd715cd26fa36319c1985dea227d40e54d",
     "bcd84eaf2a14c207efcea574ab4e0bfc8b1bbe77a7c0f95c8b43e43514946ce2",
     "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe8fac26c37377907a14c02ebe"
     "b2c99745c2e6c5602092e0efa50e31245104cad4290d110b7456dcb3cdccd0ae2f62e1c041264cbe2e6275a6"
     "2881964a2d223ad57513a27e47745e64dd1a0f7e2510eaab2138cc875889ffd67979dfa6e2b8137edeee9c"},
    {100000, "d93c23eedaf165a7e0be908ba86f1a7a520d568d2d13cde787c8580c5c72cc54",
     "0dc585a6c5c9999422d6e28c7431a5592f23fdfa3fe29cdb6e820476d7e6fbbf",
     "1812fc1bbea16d7606d3c0ed863322e7bbc19daa896a206cd6ce01127a5495c2",
     "d93c23eedaf165a7e0be908ba86f1a7a520d568d2d13cde787c8580c5c72cc54902b765d0e69ff7f278ef2f8"
     "bb839b673f0db20afa0566c78965ad819674822fd11a507251555fc6daec7437074bc7b7307dfe122411b367"
     "6a932b5b0360d5ad495f8e7431d3d025fac5b4e955ce893a3504f2569f838eea47cf1bb21c4ae659db522f"},
    {1048576, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343",
     "1babd72083bed2ab9fe50b02c5b54098864d9e1bbb1de61b8ca900eb5da813ff",
     "9d7d2581dbfa63340ecf26a00370b54d7059d9299aa212c0cc251c0c2433c17e",
     "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343595c8e732e658489960cfae7"
     "0951ca2c8c30c90ecd0d3769ce505ae0df7446aca343592d01da4911422257b02ff75cfd703b016c2b7ac3fd"
     "2f7760b7a4d7649184fefa69b77446d8efc6d093cc1e315c7fd918618e7dda337d278a36c2f74245e2fa28"},
};

// The period 251 is prime and so never lines up with 64-byte blocks or 1024-byte chunks. The
// second chunk, for example, starts with 1024 % 251 = 20 where the first starts with 0, so chunks
// taken in the wrong order or read twice change the digest. A length of 0 gives an empty vector.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

std::array<std::uint8_t, 32> test_key() {
  // Left uninitialised here; the loop below writes all 32 bytes, from 0x40 up to 0x40 + 31 = 0x5f.
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

// Every kernel width the CPU offers must agree with the reference; lanes 1
// forces the plain one-chunk path.
class Blake3Kernels : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Has to run before the test body hashes anything. The parameter is an upper bound, not a
  // demand, so the case for 16 may run on a narrower kernel where the CPU has nothing wider.
  void SetUp() override { detail::blake3_limit_lanes(GetParam()); }
  // 16 is the widest cap, so this lifts the restriction. GoogleTest calls it even after a failed
  // check, which keeps a narrow cap from leaking into later tests.
  void TearDown() override { detail::blake3_limit_lanes(16); }
};

// The three digests come from the one-shot functions and the long output from a hasher object, so
// both ways in are held to the same table.
TEST_P(Blake3Kernels, MatchesReferenceInAllModes) {
  const auto key = test_key();
  for (const Vector& v : kVectors) {
    // The checks below do not stop the loop, so one run can report several lengths; the trace
    // tells which one each failure belongs to.
    SCOPED_TRACE("length " + std::to_string(v.len));
    const auto data = pattern(v.len);
    EXPECT_EQ(hex_encode(blake3(data)), v.hash);
    EXPECT_EQ(hex_encode(blake3_keyed(key, data)), v.keyed);
    EXPECT_EQ(hex_encode(blake3_derive_key(kContext, data)), v.derived);
    // The size of this buffer is what asks finalize for 131 bytes.
    std::vector<std::uint8_t> xof(131);
    Blake3().update(data).finalize(xof);
    EXPECT_EQ(hex_encode(xof), v.xof131);
  }
}

// However the input is cut into updates, the digest must equal the one for the whole input. The
// piece list is used as a ring, and each round starts one entry further on, so that every size
// gets its turn as the first update.
TEST_P(Blake3Kernels, SplitUpdatesGiveTheSameDigest) {
  // Split points on and around block and chunk edges, and odd sizes that walk
  // the buffer through every offset.
  const std::vector<std::size_t> pieces = {1, 63, 64, 65, 1023, 1024, 1025, 7, 4096, 3, 16385, 999};
  for (const Vector& v : kVectors) {
    // Leaves the twelve lengths from 1024 to 100000. One turn of the ring is 24755 bytes, so the
    // longest input goes round it a little over four times.
    if (v.len < 1024 || v.len > 100000) continue;
    SCOPED_TRACE("length " + std::to_string(v.len));
    const auto data = pattern(v.len);
    for (std::size_t start = 0; start < pieces.size(); ++start) {
      Blake3 hasher;
      std::size_t pos = 0;
      // The index may run past the list, as the modulo below wraps it. No piece is 0, so pos grows
      // on each pass and the loop ends.
      for (std::size_t i = start; pos < data.size(); ++i) {
        // The last piece is cut to what is left. For 17409 bytes starting at 16385, the updates
        // are 16385, 999, 1 and then 24 instead of 63.
        const std::size_t take = std::min(pieces[i % pieces.size()], data.size() - pos);
        hasher.update(ByteView(data).subspan(pos, take));
        pos += take;
      }
      // The trace gives only the length, so the message adds the first piece, which identifies the
      // rotation that failed.
      EXPECT_EQ(hex_encode(hasher.finalize()), v.hash) << "first piece " << pieces[start];
    }
  }
}

// Runs both parameterised tests at each of the four caps. The lambda turns the parameter into a
// suffix such as lanes16, which has to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Widths, Blake3Kernels, ::testing::Values(16, 8, 4, 1),
                         [](const auto& info) { return "lanes" + std::to_string(info.param); });

// finalize must work from the state without consuming it, so that a digest can be taken midway and
// the input continued.
TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const auto data = pattern(5000);
  Blake3 hasher;
  // 2049 bytes are two whole chunks plus one byte, so the early digest is taken with finished
  // chunks behind it and a partial one open.
  hasher.update(ByteView(data).first(2049));
  const auto early = hasher.finalize();
  EXPECT_EQ(early, blake3(ByteView(data).first(2049)));
  // Adds the remaining 2951 bytes. Had the first finalize closed the open chunk or merged the tree
  // for good, the last comparison would fail.
  hasher.update(ByteView(data).subspan(2049));
  EXPECT_EQ(hasher.finalize(), blake3(data));
}

// The output length is not mixed into the hash, so a shorter output is a prefix of a longer one.
// Callers therefore must not treat outputs of different lengths from the same input as
// independent.
TEST(Blake3, LongerOutputsExtendShorterOnes) {
  // 1025 bytes make two chunks, so the output is drawn from a parent node and not from a lone
  // chunk.
  const auto data = pattern(1025);
  // 200 bytes take three full output blocks and 8 bytes of a fourth.
  std::vector<std::uint8_t> long_out(200);
  blake3_derive_key(kContext, data, long_out);
  const auto short_out = blake3_derive_key(kContext, data);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
  // One byte is less than the usual 32-byte digest, which checks that finalize also accepts a
  // short buffer, here through the hasher object instead of the one-shot function.
  std::vector<std::uint8_t> one(1);
  Blake3::derive_key(kContext).update(data).finalize(one);
  EXPECT_EQ(one[0], long_out[0]);
}

}  // namespace
}  // namespace zorvik::crypto
