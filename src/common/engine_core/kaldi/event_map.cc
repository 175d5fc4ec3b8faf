/*
 * Looks up, transforms and stores decision trees whose nodes ask for the value of one key in an
 * event. A lookup recurses from the root: a table picks a child by index, a split picks one of two
 * by set membership, and a constant ends the path with its answer. Copying, value mapping and
 * pruning leave the source tree alone and build a new one that the caller owns. Reading peeks at
 * the first letter of the next token to choose the node kind and recurses in the same way, while
 * writing produces the matching tokens.
 */
#include "common/engine_core/kaldi/event_map.h"

#include <algorithm>
#include <limits>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/kaldi_message.h"
#include "common/engine_core/kaldi/kaldi_uint_io.h"

namespace deradudo {
namespace kaldi {
namespace {

// Null entries are fine, as deleting null does nothing. Clearing the vector keeps it from holding
// dangling pointers.
void DeleteAll(std::vector<EventMap*>* maps) {
  for (EventMap* m : *maps) delete m;
  maps->clear();
}

}  // namespace

// ---- EventMap ---------------------------------------------------------------

EventAnswerType EventMap::MaxResult() const {
  // An empty event answers no question, so MultiMap visits all branches and collects the leaves of
  // the whole tree. Leaves 0, 4 and 2 give 4. A tree without leaves gives the smallest int32,
  // which ContextDependency::NumPdfs turns into 0 through its test for negative values.
  std::vector<EventAnswerType> answers;
  MultiMap(EventType(), &answers);
  if (answers.empty()) {
    DERADUDO_KALDI_WARN("EventMap::MaxResult(), empty result");
    return std::numeric_limits<EventAnswerType>::min();
  }
  return *std::max_element(answers.begin(), answers.end());
}

// Binary search, so the event must be sorted by key, with the pdf class under key -1 ahead of the
// window positions. When the key is missing, *value is left as it was.
bool EventMap::Lookup(const EventType& event, EventKeyType key, EventValueType* value) {
  auto it = std::lower_bound(
      event.begin(), event.end(), key,
      [](const std::pair<EventKeyType, EventValueType>& p, EventKeyType k) { return p.first < k; });
  if (it == event.end() || it->first != key) return false;
  *value = it->second;
  return true;
}

EventMap* EventMap::Read(std::istream& is, bool binary) { return ReadAt(is, binary, 0); }

// The root is level 0 and each table or split hands depth + 1 to its children, so level 2000 is
// still read and level 2001 raises. The limit bounds the stack used here and by the other
// recursive methods, destructors included.
EventMap* EventMap::ReadAt(std::istream& is, bool binary, int depth) {
  if (depth > kMaxDepth) {
    DERADUDO_KALDI_ERR("EventMap::read, tree deeper than "
                       << kMaxDepth << " levels, at file position " << is.tellg());
  }
  const int c = Peek(is, binary);
  switch (c) {
    case 'N': ExpectToken(is, binary, "NULL"); return nullptr;
    case 'C': return ConstantEventMap::Read(is, binary);
    case 'T': return TableEventMap::ReadAt(is, binary, depth + 1);
    case 'S': return SplitEventMap::ReadAt(is, binary, depth + 1);
    default: break;
  }
  // tellg() gives -1 on a failed stream, so the state is cleared first to get a usable position
  // for the message.
  is.clear();
  const std::streamoff position = is.tellg();
  // Printable ASCII is shown as a character, other codes as a number.
  if (c >= 32 && c <= 126) {
    DERADUDO_KALDI_ERR("EventMap::read, was not expecting character '"
                       << static_cast<char>(c) << "', at file position " << position);
  }
  DERADUDO_KALDI_ERR("EventMap::read, was not expecting character [character "
                     << c << "], at file position " << position);
}

// ---- ConstantEventMap -------------------------------------------------------

bool ConstantEventMap::Map(const EventType&, EventAnswerType* answer) const {
  *answer = answer_;
  return true;
}

void ConstantEventMap::MultiMap(const EventType&, std::vector<EventAnswerType>* answers) const {
  answers->push_back(answer_);
}

void ConstantEventMap::GetChildren(std::vector<EventMap*>* children) const { children->clear(); }

// A leaf whose answer indexes a non-null entry of new_leaves is replaced by a copy of that entry;
// other leaves keep their answer. With new_leaves {null, X}, leaf 1 becomes a copy of X while
// leaves 0 and 2 stay. The inner Copy() gets no replacements, so the leaves of X are not
// substituted again. The entries themselves stay with the caller.
EventMap* ConstantEventMap::Copy(const std::vector<EventMap*>& new_leaves) const {
  if (answer_ >= 0 && static_cast<size_t>(answer_) < new_leaves.size() &&
      new_leaves[answer_] != nullptr) {
    return new_leaves[answer_]->Copy();
  }
  return new ConstantEventMap(answer_);
}

// The mapping renames values of keys, and a leaf holds only an answer, so it is copied unchanged.
EventMap* ConstantEventMap::MapValues(const std::set<EventKeyType>&,
                                      const std::map<EventValueType, EventValueType>&) const {
  return new ConstantEventMap(answer_);
}

// An answer of -1 counts as no answer, and the null returned here lets the parent drop the branch.
EventMap* ConstantEventMap::Prune() const {
  return answer_ == -1 ? nullptr : new ConstantEventMap(answer_);
}

void ConstantEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "CE");
  WriteBasicType<int32_t>(os, binary, answer_);
  if (os.fail()) DERADUDO_KALDI_ERR("ConstantEventMap::Write(), could not write to stream.");
}

ConstantEventMap* ConstantEventMap::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "CE");
  EventAnswerType answer = 0;
  ReadBasicType<int32_t>(is, binary, &answer);
  return new ConstantEventMap(answer);
}

// ---- TableEventMap ----------------------------------------------------------

TableEventMap::TableEventMap(EventKeyType key, const std::vector<EventMap*>& table)
    : key_(key), table_(table) {}

TableEventMap::~TableEventMap() { DeleteAll(&table_); }

// Fails with *answer at -1 when the event lacks the key, the value lies outside the table or its
// entry is null. A table of 3 entries covers values 0 .. 2.
bool TableEventMap::Map(const EventType& event, EventAnswerType* answer) const {
  *answer = -1;
  EventValueType value = 0;
  if (!Lookup(event, key_, &value)) return false;
  if (value < 0 || static_cast<size_t>(value) >= table_.size() || table_[value] == nullptr) {
    return false;
  }
  return table_[value]->Map(event, answer);
}

void TableEventMap::MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const {
  EventValueType value = 0;
  // A known key narrows the search to one entry, and a value without an entry adds nothing. Only a
  // missing key opens up the whole table.
  if (Lookup(event, key_, &value)) {
    if (value >= 0 && static_cast<size_t>(value) < table_.size() && table_[value] != nullptr) {
      table_[value]->MultiMap(event, answers);
    }
    return;
  }
  for (EventMap* m : table_) {
    if (m != nullptr) m->MultiMap(event, answers);
  }
}

void TableEventMap::GetChildren(std::vector<EventMap*>* children) const {
  children->clear();
  for (EventMap* m : table_) {
    // Nulls are left out, so a position in the result need not be the value that selects the
    // child.
    if (m != nullptr) children->push_back(m);
  }
}

EventMap* TableEventMap::Copy(const std::vector<EventMap*>& new_leaves) const {
  std::vector<EventMap*> table(table_.size(), nullptr);
  for (size_t i = 0; i < table_.size(); ++i) {
    // Null entries keep their place, because the index is the value being looked up.
    if (table_[i] != nullptr) table[i] = table_[i]->Copy(new_leaves);
  }
  return new TableEventMap(key_, table);
}

EventMap* TableEventMap::MapValues(
    const std::set<EventKeyType>& keys_to_map,
    const std::map<EventValueType, EventValueType>& value_map) const {
  // Declared outside the try block so that the handler can delete the subtrees built before a
  // failure.
  std::vector<EventMap*> table;
  try {
    // This node's key is not being renamed, so entries keep their index and only the subtrees are
    // mapped.
    if (keys_to_map.count(key_) == 0) {
      table.assign(table_.size(), nullptr);
      for (size_t i = 0; i < table_.size(); ++i) {
        if (table_[i] != nullptr) table[i] = table_[i]->MapValues(keys_to_map, value_map);
      }
    } else {
      // Each entry moves from index v to its mapped value. With 0 -> 2 and 1 -> 0, a table {A, B}
      // becomes {B, null, A}. Null entries are skipped first, so their values need no mapping.
      for (size_t v = 0; v < table_.size(); ++v) {
        if (table_[v] == nullptr) continue;
        auto it = value_map.find(static_cast<EventValueType>(v));
        if (it == value_map.end()) {
          DERADUDO_KALDI_ERR("Could not map value " << v << " for key " << key_);
        }
        const EventValueType mapped = it->second;
        if (mapped < 0) {
          DERADUDO_KALDI_ERR("Mapped value " << mapped << " for value " << v << " of key " << key_
                                             << " is negative.");
        }
        if (table.size() <= static_cast<size_t>(mapped)) table.resize(mapped + 1, nullptr);
        // Two subtrees cannot share one index, and overwriting the first would lose and leak it.
        if (table[mapped] != nullptr) {
          DERADUDO_KALDI_ERR("Multiple values map to the same point: this code cannot "
                             << "handle this case.");
        }
        table[mapped] = table_[v]->MapValues(keys_to_map, value_map);
      }
    }
  } catch (...) {
    DeleteAll(&table);
    throw;
  }
  return new TableEventMap(key_, table);
}

EventMap* TableEventMap::Prune() const {
  std::vector<EventMap*> table;
  size_t size = 0;
  for (size_t i = 0; i < table_.size(); ++i) {
    EventMap* pruned = table_[i] != nullptr ? table_[i]->Prune() : nullptr;
    table.push_back(pruned);
    // Remembers the end of the last surviving entry, so trailing nulls are cut while inner ones
    // stay to keep the indices right. If {A, null, B, null} loses B, size is 1 and {A} remains.
    if (pruned != nullptr) size = i + 1;
  }
  table.resize(size);
  // Nothing survived, so the parent gets null instead of an empty table.
  if (size == 0) return nullptr;
  return new TableEventMap(key_, table);
}

void TableEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "TE");
  WriteBasicType<int32_t>(os, binary, key_);
  WriteUint32(os, binary, static_cast<uint32_t>(table_.size()));
  WriteToken(os, binary, "(");
  for (EventMap* m : table_) {
    if (m == nullptr) {
      // The placeholder holds the entry's position, and EventMap::ReadAt turns it back into null.
      WriteToken(os, binary, "NULL");
    } else {
      m->Write(os, binary);
    }
  }
  WriteToken(os, binary, ")");
  if (!binary) os << '\n';
  if (os.fail()) DERADUDO_KALDI_ERR("TableEventMap::Write(), could not write to stream.");
}

TableEventMap* TableEventMap::ReadAt(std::istream& is, bool binary, int depth) {
  ExpectToken(is, binary, "TE");
  EventKeyType key = 0;
  ReadBasicType<int32_t>(is, binary, &key);
  uint32_t size = 0;
  ReadUint32(is, binary, &size);
  if (size > kMaxTableSize) {
    DERADUDO_KALDI_ERR("TableEventMap::Read, table size " << size << " above " << kMaxTableSize
                                                          << ", at file position " << is.tellg());
  }
  ExpectToken(is, binary, "(");
  // Grown entry by entry, so a damaged size fails at the end of the data
  // instead of allocating what the file does not hold.
  std::vector<EventMap*> table;
  try {
    // depth was already raised by the caller and is the level of these entries, so it is passed on
    // unchanged.
    for (uint32_t i = 0; i < size; ++i) table.push_back(EventMap::ReadAt(is, binary, depth));
    ExpectToken(is, binary, ")");
  } catch (...) {
    DeleteAll(&table);
    throw;
  }
  return new TableEventMap(key, table);
}

// ---- SplitEventMap ----------------------------------------------------------

SplitEventMap::SplitEventMap(EventKeyType key, const std::vector<EventValueType>& yes_set,
                             EventMap* yes, EventMap* no)
    : key_(key), yes_set_(yes_set), yes_(yes), no_(no) {}

SplitEventMap::~SplitEventMap() {
  delete yes_;
  delete no_;
}

// Values in the yes set go to yes_ and any other value to no_: with the set {3, 5}, 5 goes to yes_
// and 4 to no_. A missing key returns false without writing *answer, so callers must test the
// result.
bool SplitEventMap::Map(const EventType& event, EventAnswerType* answer) const {
  EventValueType value = 0;
  if (!Lookup(event, key_, &value)) return false;
  return (yes_set_.Count(value) ? yes_ : no_)->Map(event, answer);
}

void SplitEventMap::MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const {
  EventValueType value = 0;
  if (Lookup(event, key_, &value)) {
    // Makes the same choice as Map, but std::binary_search needs members() in ascending order.
    const auto& m = yes_set_.members();
    (std::binary_search(m.begin(), m.end(), value) ? yes_ : no_)->MultiMap(event, answers);
    return;
  }
  yes_->MultiMap(event, answers);
  no_->MultiMap(event, answers);
}

void SplitEventMap::GetChildren(std::vector<EventMap*>* children) const {
  children->assign({yes_, no_});
}

EventMap* SplitEventMap::Copy(const std::vector<EventMap*>& new_leaves) const {
  // The smart pointers hold both halves until the new node takes them, so a throw while copying
  // the second frees the first.
  std::unique_ptr<EventMap> yes(yes_->Copy(new_leaves));
  std::unique_ptr<EventMap> no(no_->Copy(new_leaves));
  return new SplitEventMap(key_, yes_set_.members(), yes.release(), no.release());
}

EventMap* SplitEventMap::MapValues(
    const std::set<EventKeyType>& keys_to_map,
    const std::map<EventValueType, EventValueType>& value_map) const {
  std::vector<EventValueType> members;
  if (keys_to_map.count(key_) != 0) {
    // Only members of the yes set need a mapping. With 1 -> 9 and 4 -> 2, the set {1, 4} turns
    // into the values 9 and 2. A missing mapping raises before any subtree is built.
    for (EventValueType v : yes_set_.members()) {
      auto it = value_map.find(v);
      if (it == value_map.end()) {
        DERADUDO_KALDI_ERR("Value " << v << ", for key " << key_ << ", cannot be mapped.");
      }
      members.push_back(it->second);
    }
  } else {
    members = yes_set_.members();
  }
  std::unique_ptr<EventMap> yes(yes_->MapValues(keys_to_map, value_map));
  std::unique_ptr<EventMap> no(no_->MapValues(keys_to_map, value_map));
  return new SplitEventMap(key_, members, yes.release(), no.release());
}

// With one side gone the question has no purpose, and the other side takes the node's place. If
// yes_ prunes to null and no_ is the leaf 7, the result is the leaf 7, which then answers for the
// yes values too. If both are gone, no.release() returns null.
EventMap* SplitEventMap::Prune() const {
  std::unique_ptr<EventMap> yes(yes_->Prune());
  std::unique_ptr<EventMap> no(no_->Prune());
  if (!yes) return no.release();
  if (!no) return yes.release();
  return new SplitEventMap(key_, yes_set_.members(), yes.release(), no.release());
}

void SplitEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "SE");
  WriteBasicType<int32_t>(os, binary, key_);
  WriteIntegerVector(os, binary, yes_set_.members());
  WriteToken(os, binary, "{");
  // No placeholder is needed here, since both children are non-null; the yes side comes first, as
  // ReadAt expects.
  yes_->Write(os, binary);
  no_->Write(os, binary);
  WriteToken(os, binary, "}");
  if (!binary) os << '\n';
  if (os.fail()) DERADUDO_KALDI_ERR("SplitEventMap::Write(), could not write to stream.");
}

SplitEventMap* SplitEventMap::ReadAt(std::istream& is, bool binary, int depth) {
  ExpectToken(is, binary, "SE");
  EventKeyType key = 0;
  ReadBasicType<int32_t>(is, binary, &key);
  std::vector<EventValueType> members;
  ReadIntegerVector(is, binary, &members);
  ExpectToken(is, binary, "{");
  std::unique_ptr<EventMap> yes(EventMap::ReadAt(is, binary, depth));
  std::unique_ptr<EventMap> no(EventMap::ReadAt(is, binary, depth));
  // Map and the other methods follow both pointers without a test, so a NULL child, which a table
  // may have, is refused here.
  if (!yes || !no) DERADUDO_KALDI_ERR("SplitEventMap::Read, NULL pointers.");
  ExpectToken(is, binary, "}");
  return new SplitEventMap(key, members, yes.release(), no.release());
}

}  // namespace kaldi
}  // namespace deradudo
