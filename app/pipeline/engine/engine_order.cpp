#include "app/pipeline/engine/engine_order.h"

#include <map>
#include <string_view>

namespace velumi::app::pipeline {
namespace {

// Edges are kept in the order they were added; "newest first" walks them
// from the back.
struct DependencyGraph {
  std::vector<std::vector<std::size_t>> outgoing;
  std::vector<std::vector<std::size_t>> incoming;

  explicit DependencyGraph(std::size_t n) : outgoing(n), incoming(n) {}

  void add_edge(std::size_t producer, std::size_t consumer) {
    outgoing[producer].push_back(consumer);
    incoming[consumer].push_back(producer);
  }
};

Error cycle_at(const EngineInfo& engine) { return Error("cycle at '{}'", engine.id); }

}  // namespace

Result<std::vector<std::size_t>> resolve_engine_order(std::span<const EngineInfo* const> engines) {
  const std::size_t n = engines.size();

  std::map<std::string_view, std::size_t> position_of;
  for (std::size_t i = 0; i < n; ++i)
    if (!position_of.emplace(engines[i]->id, i).second) return fail("duplicate engine: {}", engines[i]->id);

  // The last listed producer of a kind supplies it to everybody.
  std::map<ArtifactKind, std::size_t> producer;
  for (std::size_t i = 0; i < n; ++i)
    for (ArtifactKind kind : engines[i]->produces) producer[kind] = i;

  DependencyGraph graph(n);
  for (std::size_t consumer = 0; consumer < n; ++consumer)
    for (ArtifactKind kind : engines[consumer]->needs)
      if (auto it = producer.find(kind); it != producer.end()) graph.add_edge(it->second, consumer);

  // Iterative depth-first search; the run order is the reverse finish order.
  // Successors are pushed newest edge first, so they are taken in the order
  // their edges were added: consumers in list order.
  std::vector<bool> discovered(n, false);
  std::vector<bool> finished(n, false);
  std::vector<std::size_t> finish_order;
  finish_order.reserve(n);
  for (std::size_t start = 0; start < n; ++start) {
    if (discovered[start]) continue;
    std::vector<std::size_t> stack{start};
    while (!stack.empty()) {
      const std::size_t x = stack.back();
      if (!discovered[x]) {
        discovered[x] = true;
        for (auto it = graph.outgoing[x].rbegin(); it != graph.outgoing[x].rend(); ++it) {
          if (*it == x) return fail(cycle_at(*engines[x]));
          if (!discovered[*it]) stack.push_back(*it);
        }
      } else {
        stack.pop_back();
        if (!finished[x]) {
          finished[x] = true;
          finish_order.push_back(x);
        }
      }
    }
  }
  std::vector<std::size_t> order(finish_order.rbegin(), finish_order.rend());

  // In an acyclic graph every predecessor of a node is reached before the
  // node's own turn, so each backward walk meets the node alone; a second
  // node means a cycle.
  std::fill(discovered.begin(), discovered.end(), false);
  for (std::size_t v : order) {
    std::vector<std::size_t> stack{v};
    bool visited_one = false;
    while (!stack.empty()) {
      const std::size_t x = stack.back();
      stack.pop_back();
      if (discovered[x]) continue;
      discovered[x] = true;
      for (auto it = graph.incoming[x].rbegin(); it != graph.incoming[x].rend(); ++it)
        if (!discovered[*it]) stack.push_back(*it);
      if (visited_one) return fail(cycle_at(*engines[x]));
      visited_one = true;
    }
  }
  return order;
}

}  // namespace velumi::app::pipeline
