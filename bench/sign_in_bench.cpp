// What sign-in costs a request: reading the Authorization header and the keyed digest
// that finds remembered credentials (every signed-in request), against a full password
// check of each accepted kind (once per user and browser, then remembered).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/auth/auth.hpp"

namespace {

// "operator:browser-pw-1"
const std::string kHeader = "Basic b3BlcmF0b3I6YnJvd3Nlci1wdy0x";
const std::string kKey(64, 'k');

void BM_RememberedCredentials(benchmark::State& state) {
  for (auto _ : state) {
    auto credentials = auth::parseBasic(kHeader);
    std::string joined = credentials->user + ":" + credentials->password;
    benchmark::DoNotOptimize(auth::hmacSha256(kKey, joined));
  }
}
BENCHMARK(BM_RememberedCredentials);

void BM_Sha256(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(auth::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096);

// Hashes of "browser-pw-1" made by mkpasswd and htpasswd -B at their default costs.
void BM_PasswordCheck(benchmark::State& state, const char* hash) {
  std::string stored = hash;
  for (auto _ : state) benchmark::DoNotOptimize(auth::passwordMatches("browser-pw-1", stored));
}
BENCHMARK_CAPTURE(BM_PasswordCheck, yescrypt,
                  "$y$j9T$.BPGMS3pGMOp6rMEbaXhi1$dmteRZ/GiPMe4nB/t347F9yuhPg4Cf4B5VRaYsEG8aA")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(
    BM_PasswordCheck, sha512crypt,
    "$6$7DPcWSmSmITHXYEc$W6RAuoND5kQWYNe1DRrxu4uNzneT1v8jRoD9fxE8Miy.PK4vlzvPtNWg6mjbd"
    "bYDDe.J7rQ4emCylw2NPm94Z0")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PasswordCheck, bcrypt_2b,
                  "$2b$05$FnOh5Af91PCazge46SiLq.Aiqhd8OR7pJXsOE/sC4R.sG0q59lbvG")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PasswordCheck, bcrypt_2y,
                  "$2y$05$qvh3/yn4lYq1ooI3JotTX.C8pgd6zxNsRQlCUNxNAwSxmg1qzdfby")
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
