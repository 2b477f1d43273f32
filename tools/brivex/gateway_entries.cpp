#include "gateway_entries.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "registers.h"

namespace brivex_cli {
namespace {

std::string MacName(const ModuleDescription& m) {
  std::string name = "brivex-";
  for (int32_t byte : m.EthernetMac) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(byte & 0xFF));
    name += hex;
  }
  return name;
}

bool AddressBefore(const ModuleDescription& a, const ModuleDescription& b) {
  return std::lexicographical_compare(a.SenderAddress, a.SenderAddress + 4, b.SenderAddress,
                                      b.SenderAddress + 4);
}

bool MacBefore(const ModuleDescription& a, const ModuleDescription& b) {
  if (!std::equal(a.EthernetMac, a.EthernetMac + 6, b.EthernetMac))
    return std::lexicographical_compare(a.EthernetMac, a.EthernetMac + 6, b.EthernetMac,
                                        b.EthernetMac + 6);
  return AddressBefore(a, b);  // one MAC twice (a misconfigured plant): still one order
}

// The first candidate that no entry has yet, now taken: base-1, base-2, ... when
// `numbered`, else base itself, then base-2, base-3, ... With n names taken, one of the
// first n + 1 candidates is free, which bounds the search.
std::string TakeFirstFree(const std::string& base, bool numbered, std::set<std::string>* taken) {
  const size_t candidates = taken->size() + 1;
  std::string name;
  for (size_t k = 1; k <= candidates; ++k) {
    name = !numbered && k == 1 ? base : base + "-" + std::to_string(k);
    if (taken->insert(name).second) break;
  }
  return name;
}

}  // namespace

std::string TopicName(const char* raw, size_t size) {
  std::string name;
  for (size_t i = 0; i < size && raw[i] != '\0'; ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '-';
    if (c == '-' && (name.empty() || name.back() == '-')) continue;
    name += c;
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

std::vector<GatewayEntry> GatewayEntries(std::vector<ModuleDescription> modules) {
  std::stable_sort(modules.begin(), modules.end(), AddressBefore);
  modules.erase(std::unique(modules.begin(), modules.end(),
                            [](const ModuleDescription& a, const ModuleDescription& b) {
                              return std::equal(a.SenderAddress, a.SenderAddress + 4,
                                                b.SenderAddress);
                            }),
                modules.end());

  std::map<std::string, std::vector<size_t>> sharing;  // topic name -> its modules
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string name = TopicName(modules[i].ModuleName, sizeof(modules[i].ModuleName));
    if (!name.empty()) sharing[name].push_back(i);
  }
  std::vector<std::string> names(modules.size());
  std::set<std::string> taken;
  // A name held by one module alone is kept as it is, first: the numbered and MAC-based
  // names make way for it.
  for (const auto& [name, held_by] : sharing) {
    if (held_by.size() == 1 && name != "gateway") {
      names[held_by[0]] = name;
      taken.insert(name);
    }
  }
  for (auto& [name, held_by] : sharing) {
    if (held_by.size() == 1) continue;
    std::sort(held_by.begin(), held_by.end(),
              [&modules](size_t a, size_t b) { return MacBefore(modules[a], modules[b]); });
    for (size_t i : held_by) names[i] = TakeFirstFree(name, true, &taken);
  }
  for (size_t i = 0; i < modules.size(); ++i)
    if (names[i].empty()) names[i] = TakeFirstFree(MacName(modules[i]), false, &taken);

  std::vector<GatewayEntry> entries;
  for (size_t i = 0; i < modules.size(); ++i)
    entries.push_back({names[i], DottedText(modules[i].SenderAddress, 4)});
  return entries;
}

}  // namespace brivex_cli
