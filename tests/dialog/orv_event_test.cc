/*
 * Checks the event record handed to dialog callbacks and the table that finds a callback by the
 * event's numeric type. The first tests build OrvEvent values from text or from bytes and read
 * them back, also after a copy. The later ones run the rows of kSetters against OrvCallback,
 * comparing type, slot, stored function and stored user pointer.
 */
#include "dialog/session/orv_event.h"

#include <gtest/gtest.h>

#include <vector>

#include "dialog/orv_callback.h"

namespace redezur {
namespace {

TEST(OrvEventTest, ConstructorsFillTheRecord) {
  OrvEvent text("{\"a\":1}", 7, ToInt(OrvEventType::Started));
  EXPECT_EQ(text.getFlag(), 0);
  EXPECT_EQ(text.getStatusCode(), 7);
  // The literal 2 is deliberate: it pins the number behind Started, so renumbering the enum fails
  // here instead of passing through ToInt on both sides.
  EXPECT_EQ(text.getMsgType(), 2);
  EXPECT_EQ(text.getAllResponse(), "{\"a\":1}");
  EXPECT_TRUE(text.getBinaryData().empty());

  OrvEvent flagged("x", 51, ToInt(OrvEventType::TaskFailed), 1);
  EXPECT_EQ(flagged.getFlag(), 1);
  EXPECT_EQ(flagged.getErrorMessage(), "x");

  OrvEvent binary(std::vector<uint8_t>{1, 2, 3, 4}, 0, ToInt(OrvEventType::Binary));
  EXPECT_EQ(binary.getAllResponse(), "");
  EXPECT_EQ(binary.getFlag(), 0);
  EXPECT_EQ(binary.getBinaryData(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(OrvEventTest, CopyKeepsBytesOfBinaryAndTextOfOthers) {
  OrvEvent binary(std::vector<uint8_t>{9, 8, 7, 6, 5}, 3, ToInt(OrvEventType::Binary));
  // Gives the binary event a text so that the copy has something to drop: bytes, status 3 and type
  // 9 survive, the text comes back empty.
  binary.setAllResponse("stray text");
  OrvEvent binary_copy(binary);
  EXPECT_EQ(binary_copy.getBinaryData(), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(binary_copy.getAllResponse(), "");
  EXPECT_EQ(binary_copy.getStatusCode(), 3);
  EXPECT_EQ(binary_copy.getMsgType(), 9);

  OrvEvent failed("failure text", 44, ToInt(OrvEventType::TaskFailed), 1);
  OrvEvent failed_copy(failed);
  EXPECT_EQ(failed_copy.getAllResponse(), "failure text");
  EXPECT_EQ(failed_copy.getErrorMessage(), "failure text");
  EXPECT_EQ(failed_copy.getFlag(), 1);
  EXPECT_EQ(failed_copy.getStatusCode(), 44);
}

TEST(OrvEventTest, ErrorMessageOnlyForTaskFailed) {
  // The status is nonzero, yet the error message stays empty, because the type decides and not the
  // status code.
  OrvEvent stopped("{\"header\":{\"name\":\"Stopped\"}}", 1000, ToInt(OrvEventType::Stopped));
  EXPECT_EQ(stopped.getErrorMessage(), "");
  EXPECT_FALSE(stopped.getAllResponse().empty());
  stopped.setAllResponse("replaced");
  EXPECT_EQ(stopped.getAllResponse(), "replaced");
}

struct Recorder {
  std::vector<int> types;
};

void RecordA(OrvEvent* event, void* user) {
  static_cast<Recorder*>(user)->types.push_back(event->getMsgType());
}
// The added 1000 tells the two functions apart in a Recorder: type 9 is stored as 1009 here and as
// 9 by RecordA.
void RecordB(OrvEvent* event, void* user) {
  static_cast<Recorder*>(user)->types.push_back(1000 + event->getMsgType());
}

// Type and slot are kept apart because they are not always equal: type 29 sits in slot 18 and type
// 39 in slot 19.
struct SetterCase {
  void (OrvCallback::*setter)(OrvEventFunc, void*);
  int type;
  int slot;
};

// Setters in slot order; slots 9 and 10 are the swapped pair.
const SetterCase kSetters[] = {
    {&OrvCallback::setOnTaskFailed, 0, 0},
    {&OrvCallback::setOnInitialized, 1, 1},
    {&OrvCallback::setOnStarted, 2, 2},
    {&OrvCallback::setOnStopped, 3, 3},
    {&OrvCallback::setOnInboundAudioStarted, 4, 4},
    {&OrvCallback::setOnInboundAudioReceived, 5, 5},
    {&OrvCallback::setOnInboundAudioCompleted, 6, 6},
    {&OrvCallback::setOnOutboundAudioStart, 7, 7},
    {&OrvCallback::setOnOutboundAudioCompleted, 8, 8},
    {&OrvCallback::setOnDialogStateChanged, 10, 9},
    {&OrvCallback::setOnBinary, 9, 10},
    {&OrvCallback::setOnRequestAccepted, 11, 11},
    {&OrvCallback::setOnRequestDenied, 12, 12},
    {&OrvCallback::setOnSpeechEnded, 13, 13},
    {&OrvCallback::setOnRespondingStarted, 14, 14},
    {&OrvCallback::setOnRespondingEnded, 15, 15},
    {&OrvCallback::setOnSpeechContent, 16, 16},
    {&OrvCallback::setOnRespondingContent, 17, 17},
    {&OrvCallback::setOnOtherMessage, 29, 18},
    {&OrvCallback::setOnNetworkStatus, 39, 19},
};

TEST(OrvCallbackTest, EachSetterFillsExactlyItsSlotAndUserEntry) {
  for (const auto& c : kSetters) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(OrvCallback::SlotOfType(c.type), c.slot);
    EXPECT_EQ(OrvCallback::TypeOfSlot(c.slot), c.type);
    // A fresh table for each row means just one setter has run, so any other type that finds a
    // function points to a setter writing to the wrong slot.
    OrvCallback table;
    Recorder user;
    (table.*c.setter)(&RecordA, &user);
    for (const auto& other : kSetters) {
      if (other.type == c.type) {
        EXPECT_EQ(table.functionFor(other.type), &RecordA);
        EXPECT_EQ(table.userDataFor(other.type), &user);
      } else {
        EXPECT_EQ(table.functionFor(other.type), nullptr) << other.type;
        EXPECT_EQ(table.userDataFor(other.type), nullptr) << other.type;
      }
    }
  }
}

TEST(OrvCallbackTest, TypesWithoutSlotReachNothing) {
  OrvCallback table;
  Recorder user;
  for (const auto& c : kSetters) (table.*c.setter)(&RecordA, &user);
  // All setters have run by now, so a null result cannot come from an unfilled slot. The literals
  // lie in the gaps between 17, 29 and 39 and above 39.
  for (int type : {kOrvEventTypeOpen, 18, 19, 28, 30, 38, 40, 100}) {
    EXPECT_EQ(OrvCallback::SlotOfType(type), -1) << type;
    EXPECT_EQ(table.functionFor(type), nullptr) << type;
  }
}

TEST(OrvCallbackTest, SecondSetWinsForFunctionAndUser) {
  OrvCallback table;
  Recorder first, second;
  table.setOnBinary(&RecordA, &first);
  table.setOnBinary(&RecordB, &second);
  OrvEvent event(std::vector<uint8_t>{0, 0, 0, 0}, 0, ToInt(OrvEventType::Binary));
  OrvEventFunc func = table.functionFor(event.getMsgType());
  // Must be an ASSERT, since the next step calls through this pointer.
  ASSERT_NE(func, nullptr);
  func(&event, table.userDataFor(event.getMsgType()));
  EXPECT_TRUE(first.types.empty());
  EXPECT_EQ(second.types, std::vector<int>{1009});
}

}  // namespace
}  // namespace redezur
