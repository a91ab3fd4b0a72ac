// Sealing TLS-record-sized messages: the vector AES-GCM against the system
// library's, in bytes per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "lib/crypto/aes_gcm.h"

namespace {

using ferni::lib::crypto::AesGcm;

// Two benchmarks encrypt a buffer in place under the same 16-byte key, with a 5-byte header as
// associated data, at four sizes from 64 to 16384 bytes. Each sets its key once before the timed
// loop. An iteration is then one whole message: nonce, associated data, payload, tag, in that
// order.
constexpr uint8_t kKey[16] = {1, 2, 3};
constexpr uint8_t kAad[5] = {23, 3, 3, 0x40, 0x11};

void BM_SealVector(benchmark::State& state) {
  if (!AesGcm::Supported()) {
    state.SkipWithError("no vector AES on this processor");
    return;
  }
  AesGcm g;
  g.SetKey(kKey, sizeof kKey);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  uint8_t nonce[12] = {}, tag[16];
  for (auto _ : state) {
    ++nonce[11];
    g.Start(nonce);
    g.Aad(kAad, sizeof kAad);
    g.Encrypt(buf.data(), buf.data(), buf.size());
    g.Finish(tag);
    benchmark::DoNotOptimize(tag);
  }
  // Only the payload counts, not the 5 header bytes or the tag: 1000 iterations at 1024 report
  // 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealVector)->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384);

void BM_SealSystemLibrary(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  uint8_t nonce[12] = {}, tag[16];
  int n = 0;
  for (auto _ : state) {
    ++nonce[11];
    // Null cipher and key keep those set before the loop, so only the nonce changes here.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output pointer marks the input as associated data, which must go in before the
    // payload.
    EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad);
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    // GCM has no padding, so this adds nothing to buf, but the tag can be read only after it.
    EVP_EncryptFinal_ex(ctx, buf.data(), &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealSystemLibrary)->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384);

}  // namespace
