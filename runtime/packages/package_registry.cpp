/*
 * Gathers package descriptors from static objects into a process-wide linked list and builds
 * sorted registries from it on request. Registration pushes a node without a lock;
 * `package_registry` walks the list and hands pointers into the nodes to `build_package_registry`,
 * so registries share descriptors rather than copy them. Installing takes a lock per package
 * identifier.
 */
#include "runtime/packages/package_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "base/sync/keyed_mutex.h"

namespace velumi::runtime {
namespace {

struct Node {
  PackageDescriptor descriptor;
  Node* next = nullptr;
};

// Newest registration first. Nodes are never freed: registrations live as
// long as the process.
std::atomic<Node*> registered_head{nullptr};

bool registry_before(const PackageDescriptor* a, const PackageDescriptor* b) {
  if (a->order != b->order) return a->order < b->order;
  return a->id < b->id;
}

// Created on first use, so it does not depend on the order in which static objects are
// initialised.
sync::KeyedMutex& install_locks() {
  static sync::KeyedMutex locks;
  return locks;
}

}  // namespace

// In runtime_packages.cpp.
void link_runtime_packages();

PackageRegistration::PackageRegistration(PackageDescriptor descriptor) {
  Node* node = new Node{std::move(descriptor), registered_head.load(std::memory_order_relaxed)};
  // A failed exchange stores the current head in `node->next`, so the empty loop body simply
  // retries. The release order pairs with the acquire load in `package_registry`, which therefore
  // sees complete nodes.
  while (!registered_head.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                std::memory_order_relaxed)) {
  }
}

const PackageDescriptor* PackageRegistry::find(std::string_view id) const {
  for (const PackageDescriptor* descriptor : sorted_)
    if (descriptor->id == id) return descriptor;
  return nullptr;
}

std::shared_ptr<const PackageRegistry> build_package_registry(std::vector<const PackageDescriptor*> records) {
  std::stable_sort(records.begin(), records.end(), registry_before);
  std::unordered_set<std::string_view> ids;
  ids.reserve(records.size());
  for (const PackageDescriptor* descriptor : records) {
    // The set holds views of the descriptors' own identifiers, which outlive it.
    if (!ids.insert(descriptor->id).second) {
      // Only a wrong static declaration can get here.
      std::fputs("duplicate runtime package id registered\n", stderr);
      std::abort();
    }
  }
  return std::make_shared<const PackageRegistry>(std::move(records));
}

std::shared_ptr<const PackageRegistry> package_registry() {
  link_runtime_packages();
  std::vector<const PackageDescriptor*> records;
  for (Node* node = registered_head.load(std::memory_order_acquire); node; node = node->next)
    records.push_back(&node->descriptor);
  return build_package_registry(std::move(records));
}

Result<void> install_package(const PackageDescriptor& package, const RuntimeManager& runtime) {
  // The guard is held until the install returns, whether it succeeds or fails.
  auto guard = install_locks().lock(package.id);
  return package.install(runtime);
}

}  // namespace velumi::runtime
