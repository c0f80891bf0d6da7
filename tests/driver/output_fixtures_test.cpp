// The command line's output files, pinned down by their SHA-256 sums: inputs built byte by
// byte from a fixed seed, converted by the program with its fastest kernel, with every other
// kernel this processor runs and with the straightforward loop, over every rate pair, both
// channel counts, short and long sounds and several tap counts. A change anywhere on the
// road from the input file to the output bytes shows here.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sha256.h"
#include "tavori/resampler.h"
#include "test_support.h"

using namespace test_support;

namespace {

// splitmix64: the same numbers from every compiler and standard library, which the
// distributions of <random> do not promise.
uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Uniform 16-bit noise, quieter by `shift` bits: full scale clips after the filter.
std::vector<int16_t> fixture_noise(size_t count, uint64_t seed, int shift) {
  std::vector<int16_t> samples(count);
  for (int16_t& s : samples) s = static_cast<int16_t>(static_cast<int16_t>(next_random(seed) >> 48) >> shift);
  return samples;
}

struct fixture {
  uint32_t in_rate;
  long target;
  int channels;
  int n_tap;
  size_t frames;
  int shift;
  uint64_t seed;
  const char* sha256;
};

// Long enough, the stereo rows, for several segments on several threads; the last rows are
// shorter than a block, of one block and one frame, and empty.
const fixture fixtures[] = {
    {11025, 11, 2, 256, 20000, 0, 100, "2d623fe0ff7358ca2024ef6e10ee351388b641f799646c2ceec4194af3ce04f9"},
    {22050, 11, 2, 256, 20000, 0, 101, "90e42021c2246ccddfcbb7bf39377925a5ea51656448300f58672e8b36fa4f54"},
    {44100, 11, 2, 256, 20000, 0, 102, "6d55a3162e3a9103e62204c96112e3bb7a5586238729b52fc5c05facc405f3a3"},
    {11025, 22, 2, 256, 20000, 0, 103, "a060a058a2fcf65325dcb926c68c0a26baf96c72d18103e98583b799d83f0baa"},
    {22050, 22, 2, 256, 20000, 0, 104, "87437e8b612c301f41885dfbc15f5e6f298c697ed1dd0becb6467367514ba102"},
    {44100, 22, 2, 256, 20000, 0, 105, "034d46a6efab045e427e3d410d721b73192eded7e1b78e21c84a3c9cc4e6a718"},
    {11025, 44, 2, 256, 20000, 0, 106, "97ff44b1d040322a1de4fc4e705075b2812bc7d1086cad9d55873a7bfb0f6056"},
    {22050, 44, 2, 256, 20000, 0, 107, "31b3bad0cb03e288696a6e53c28d3a228f6211aefcc5323afa60c253f30c58b6"},
    {44100, 44, 2, 256, 20000, 0, 108, "21bd16d70691448c29a49a901ba52783676cc67ceb389e6d033db1e8caf62299"},
    {11025, 11, 1, 17, 3001, 3, 200, "3e0639ef28c8ea1fe73a512cb19424e47b8241febf2dc2ecac645b7a8212f96c"},
    {22050, 11, 1, 17, 3001, 3, 201, "020661544ff70cfb98e189f4827504e2c0f9aff61a145d09b8acf6d997a3aaa6"},
    {44100, 11, 1, 17, 3001, 3, 202, "485d8893ff1c79595a680fbe131b96ccae5ccea74432becf96aa8bbb5dff3a5f"},
    {11025, 22, 1, 17, 3001, 3, 203, "0b18a03bc065df1741e9c6e27419df8545e53432e71ff86fffdcdd60f1721e52"},
    {22050, 22, 1, 17, 3001, 3, 204, "efc381fb83b8d67b1a6d3cefe290fde46c0c4f749fb44d55f824e68a36bb8093"},
    {44100, 22, 1, 17, 3001, 3, 205, "ad5098c19d5139b33cbe03a9be5c17005c478fbf349ab9bc36e42df59b99a813"},
    {11025, 44, 1, 17, 3001, 3, 206, "5d169a0b1c1da76636d30abe0026660fb5faca67725e9005595cda51aba09b35"},
    {22050, 44, 1, 17, 3001, 3, 207, "5502b49f56919a38b393e1493a07b221bb6da859ab8e97bae08986438fb63d51"},
    {44100, 44, 1, 17, 3001, 3, 208, "ef3bbea40ec43bbfcf4f8044d0fc42526c0d43d6a1d32d9f75957f6bd0329ac4"},
    {44100, 11, 1, 2, 6, 0, 300, "abb80fc5d77204e40148a4499a6c8436dc82da6b9465dc55a0fe2ee0e9f5932e"},
    {11025, 44, 2, 3, 100, 0, 301, "dba06128fe8390dedd37ebb126897154ff781c0ebd3420ca61d5557b223a6f96"},
    {22050, 22, 1, 255, 129, 2, 302, "5013bb97b7bb2a2c078130d5bf12e53d666b6bdee21af3bdbe090928c22b8f32"},
    {44100, 22, 2, 128, 0, 0, 303, "19bf7a7759b2fc06c90ac5e7f8e77a0511d22f8c13350a6cd5430607c6692f23"},
    {22050, 44, 1, 64, 4097, 1, 304, "cd79bccd2a12d27519d4c91b44d6337a848bbb50b3feb910b752b21eceb80108"},
};

TEST(OutputFixtures, EveryKernelWritesTheSameBytesAsEver) {
  // Unset first: the fastest, as a user gets it.
  std::vector<std::string> kernels = {""};
  for (const std::string& name : tavori::kernel_names()) {
    if (tavori::kernel_usable(name)) kernels.push_back(name);
  }
  ASSERT_EQ(kernels.back(), "straightforward");
  scratch_dir dir;
  for (const fixture& f : fixtures) {
    const std::string name = std::to_string(f.in_rate) + " -> " + std::to_string(f.target) + ", " +
                             std::to_string(f.channels) + " channel(s), n_tap " + std::to_string(f.n_tap) + ", " +
                             std::to_string(f.frames) + " frames";
    SCOPED_TRACE(name);
    const auto samples = fixture_noise(f.frames * static_cast<size_t>(f.channels), f.seed, f.shift);
    write_file(dir / "in.wav", canonical_wav(f.channels, f.in_rate, samples));
    for (const std::string& kernel : kernels) {
      run_options options;
      if (!kernel.empty()) options.environment = {"TAVORI_KERNEL=" + kernel};
      const run_result r = run_program(tavori_path(), {(dir / "in.wav").string(), (dir / "out.wav").string(),
                                                       std::to_string(f.target), std::to_string(f.n_tap)}, options);
      ASSERT_EQ(r.status, 0) << "TAVORI_KERNEL=" << kernel << ": " << r.out;
      EXPECT_EQ(sha256_hex(read_file(dir / "out.wav")), f.sha256) << "TAVORI_KERNEL=" << kernel;
    }
  }
}

TEST(OutputFixtures, TheDigestIsSha256) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(abc.data(), abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 56 bytes: the length no longer fits after the one bit, so the padding takes a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256_hex(two_blocks.data(), two_blocks.size()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
