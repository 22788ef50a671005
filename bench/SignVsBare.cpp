// PKCS11Manager::sign against the bare PKCS#11 signing sequence on one SoftHSM token, in one
// process, alternating for several rounds. The bare sequence is what any client has to do at
// the least: open a session, log in, find the key by CKA_ID, C_SignInit(CKM_RSA_PKCS) and
// C_Sign over a DigestInfo, log out, close. Both sides share the one initialised module.
//
// Usage: velkor_bench_sign_vs_bare [rounds] [signatures-per-side-per-round]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "demo/SoftHSMTokenProvisioner.h"

using namespace velkor;
using namespace velkor::bench;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  try {
    TemporaryFolder folder("velkor-bench");
    BenchToken token(folder.path());
    const std::string& thumbprint = token.thumbprint;
    PKCS11Manager manager(PKCS11Provider{"SoftHSM", SoftHSMTokenProvisioner::defaultModulePath});
    manager.loadLibrary();
    BareSigner bare(SoftHSMTokenProvisioner::defaultModulePath);

    int counter = 0;
    // Warm-up: caches, first-use allocations in the module.
    for (int i = 0; i < 3; ++i) {
      manager.sign(makeSignRequest(thumbprint, ++counter));
      bare.sign(digestInfoFor(makeSignRequest(thumbprint, ++counter)));
    }

    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> oursRoundMedians;
    std::vector<double> peerRoundMedians;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> oursRound;
      std::vector<double> peerRound;
      // Interleaved one by one, with the order swapped every round, so drift hits both alike.
      for (int i = 0; i < perRound; ++i) {
        auto runOurs = [&] {
          const SignRequest request = makeSignRequest(thumbprint, ++counter);
          const auto start = Stopwatch::now();
          manager.sign(request);
          oursRound.push_back(microseconds(Stopwatch::now() - start));
        };
        auto runPeer = [&] {
          const SignRequest request = makeSignRequest(thumbprint, ++counter);
          const auto start = Stopwatch::now();
          bare.sign(digestInfoFor(request));
          peerRound.push_back(microseconds(Stopwatch::now() - start));
        };
        if ((round + i) % 2 == 0) {
          runOurs();
          runPeer();
        } else {
          runPeer();
          runOurs();
        }
      }
      oursRoundMedians.push_back(median(oursRound));
      peerRoundMedians.push_back(median(peerRound));
      std::printf("round %d: ours median %.0f us, bare median %.0f us (%d signatures each)\n",
                  round + 1, oursRoundMedians.back(), peerRoundMedians.back(), perRound);
      ours.insert(ours.end(), oursRound.begin(), oursRound.end());
      peer.insert(peer.end(), peerRound.begin(), peerRound.end());
    }

    // Where the bare sequence's time goes, and what the agent adds on top of it: the calls of
    // the agent's sequence that the bare one does not make, as recorded in its own traces.
    std::map<std::string, double> phases;
    const int breakdownRuns = perRound;
    for (int i = 0; i < breakdownRuns; ++i) {
      bare.sign(digestInfoFor(makeSignRequest(thumbprint, ++counter)), &phases);
    }
    std::printf("bare sequence, mean per call group:\n");
    for (const auto& [name, total] : phases) {
      std::printf("  %-34s %8.0f us\n", name.c_str(), total / breakdownRuns);
    }
    std::map<std::string, double> extras;
    for (int i = 0; i < breakdownRuns; ++i) bare.agentExtras(token.certificateDER, extras);
    double extraTotal = 0;
    std::printf("calls the agent adds (certificate listing, key discovery, diagnostics), mean:\n");
    for (const auto& [name, total] : extras) {
      std::printf("  %-34s %8.0f us\n", name.c_str(), total / breakdownRuns);
      extraTotal += total / breakdownRuns;
    }
    std::printf("  %-34s %8.0f us\n", "sum", extraTotal);
    manager.shutdown();
    const double oursMedian = median(ours);
    const double peerMedian = median(peer);
    std::printf("ours: median of round medians %.0f us; bare: %.0f us\n", median(oursRoundMedians),
                median(peerRoundMedians));
    std::printf(
        "RESULT name=sign_vs_bare_pkcs11 ours=%.0f peer=%.0f unit=us_per_signature "
        "ratio=%.3f\n",
        oursMedian, peerMedian, oursMedian / peerMedian);
    return 0;
  } catch (const AgentError& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
  }
  return 1;
}
