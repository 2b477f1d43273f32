// Entry of the lab tests. They broadcast and ping, so they run only inside the network
// namespace that run_lab.sh made for them: anywhere else the program refuses to start.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

bool SameFile(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Empty when this process runs in the lab's own namespace, with only the lab's links.
std::string WhyNotInTheLab() {
  const char* id = std::getenv("BRIVEX_LAB_ID");
  if (id == nullptr || !std::regex_match(id, std::regex("brvx[0-9]+"))) {
    return "BRIVEX_LAB_ID is not set by the lab script";
  }
  const std::string pc = "/run/netns/" + std::string(id) + "-pc";
  if (!SameFile("/proc/self/ns/net", pc.c_str())) return "not in the namespace " + pc;
  if (SameFile("/proc/self/ns/net", "/proc/1/ns/net")) return "in the initial namespace";
  struct if_nameindex* links = ::if_nameindex();
  if (links == nullptr) return "cannot list the network links";
  std::string foreign;
  for (struct if_nameindex* l = links; l->if_index != 0; ++l) {
    if (!std::regex_match(l->if_name, std::regex("lo|brlab|brmach|m[0-9][0-9]")))
      foreign = l->if_name;
  }
  ::if_freenameindex(links);
  if (!foreign.empty()) return "a link that the lab did not make: " + foreign;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string why = WhyNotInTheLab();
  if (!why.empty()) {
    std::fprintf(stderr, "refusing to run outside the network lab (tests/network/run_lab.sh): %s\n",
                 why.c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
