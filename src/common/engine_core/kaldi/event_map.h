/*
 * Declares a tree that turns an event into an integer answer, with one abstract node type and
 * three concrete kinds: leaf, table and two-way split. Callers hold the root as an EventMap
 * pointer, and each call passes down through the children by virtual dispatch. Nodes own their
 * children through raw pointers, so a tree is duplicated with Copy; the implicit copy constructor
 * of a table or split would leave two nodes deleting the same children.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "common/engine_core/kaldi/integer_value_set.h"

namespace deradudo {
namespace kaldi {

using EventKeyType = int32_t;
using EventValueType = int32_t;
using EventAnswerType = int32_t;
// (key, value) pairs sorted by key: keys 0 .. N-1 are window positions with
// phone ids, key -1 carries the pdf class.
using EventType = std::vector<std::pair<EventKeyType, EventValueType>>;

// A decision tree over events. Every map owns its children.
class EventMap {
 public:
  // Gives the single answer for the event, or returns false when a question on the path cannot be
  // answered.
  virtual bool Map(const EventType& event, EventAnswerType* answer) const = 0;
  // Appends to answers without clearing it. Where the event lacks a node's key, the search goes on
  // in all of its branches, so a partial event yields each answer still possible.
  virtual void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const = 0;
  // Replaces the contents with the direct children only; they still belong to the node.
  virtual void GetChildren(std::vector<EventMap*>* children) const = 0;
  virtual EventMap* Copy(const std::vector<EventMap*>& new_leaves) const = 0;
  // Rewrites the values tested for the given keys and leaves answers alone. Raises when a value
  // that is needed has no mapping.
  virtual EventMap* MapValues(const std::set<EventKeyType>& keys_to_map,
                              const std::map<EventValueType, EventValueType>& value_map) const = 0;
  // Returns a new tree without the -1 leaves, or null if nothing remains.
  virtual EventMap* Prune() const = 0;
  virtual EventAnswerType MaxResult() const;
  virtual void Write(std::ostream& os, bool binary) = 0;
  // Children are deleted through EventMap pointers, which needs a virtual destructor.
  virtual ~EventMap() = default;

  // The subclasses' own Copy hides this overload, so it is called through an EventMap pointer.
  EventMap* Copy() const { return Copy(std::vector<EventMap*>()); }
  // Any kind of map, or null for "NULL". Raises on malformed input and on
  // trees nested deeper than kMaxDepth.
  static EventMap* Read(std::istream& is, bool binary);
  static bool Lookup(const EventType& event, EventKeyType key, EventValueType* value);

  static constexpr int kMaxDepth = 2000;
  // Tables are indexed by phone ids or pdf classes, both 16-bit.
  static constexpr uint32_t kMaxTableSize = 1 << 16;

 protected:
  // Subclasses recurse with the qualified name EventMap::ReadAt, as a plain ReadAt would pick
  // their own version and accept only their own node kind.
  static EventMap* ReadAt(std::istream& is, bool binary, int depth);
};

// Ends each lookup path: the answer does not depend on the event.
class ConstantEventMap : public EventMap {
 public:
  explicit ConstantEventMap(EventAnswerType answer) : answer_(answer) {}
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<EventMap*>* children) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::set<EventKeyType>& keys_to_map,
                      const std::map<EventValueType, EventValueType>& value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  static ConstantEventMap* Read(std::istream& is, bool binary);

 private:
  EventAnswerType answer_;
};

// Branches on the value of one key by direct indexing, which suits keys with small non-negative
// values.
class TableEventMap : public EventMap {
 public:
  // Takes ownership of the entries (which may be null).
  TableEventMap(EventKeyType key, const std::vector<EventMap*>& table);
  ~TableEventMap() override;
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<EventMap*>* children) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::set<EventKeyType>& keys_to_map,
                      const std::map<EventValueType, EventValueType>& value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  static TableEventMap* ReadAt(std::istream& is, bool binary, int depth);

 private:
  EventKeyType key_;
  // Indexed by the value of key_; a null entry means there is no answer for that value.
  std::vector<EventMap*> table_;
};

// Asks whether the value of one key is in a set. Unlike a table it has a branch for any value, so
// once the key is present this node cannot fail itself.
class SplitEventMap : public EventMap {
 public:
  // Takes ownership of both children, which must be non-null.
  SplitEventMap(EventKeyType key, const std::vector<EventValueType>& yes_set, EventMap* yes,
                EventMap* no);
  ~SplitEventMap() override;
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<EventMap*>* children) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::set<EventKeyType>& keys_to_map,
                      const std::map<EventValueType, EventValueType>& value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  static SplitEventMap* ReadAt(std::istream& is, bool binary, int depth);
  const IntegerValueSet& yes_set() const { return yes_set_; }

 private:
  EventKeyType key_;
  IntegerValueSet yes_set_;
  // Both are dereferenced without a null test.
  EventMap* yes_;
  EventMap* no_;
};

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H
