// The property table of the service object: initial values, what each
// SetPropertyNumber index does to its property and to ResultCode, the string
// table, KeyPosition gating, and the two freeze gates.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "opos/Opos.h"
#include "keylock_probe.h"
#include "keylock_test.h"

using namespace keylock_test;

namespace {

// A service object without tracing, so the process environment cannot change
// what these tests see.
class Properties : public ::testing::Test {
 protected:
  Properties() : m_Trace("ZOR_OPOS_TRACE", nullptr), m_Keylock(new CKeylock) {}
  CKeylock& K() { return *m_Keylock; }

 private:
  // Declared ahead of m_Keylock because members are built in declaration order and destroyed in
  // reverse: the guard has to be in place before the CKeylock constructor runs, since the trace
  // switches are read there, and it has to outlast the object. Moving it below m_Keylock would let
  // the caller's environment reach the tests.
  EnvGuard m_Trace;

 protected:
  KeylockPtr m_Keylock;
};

// An index and the number GetPropertyNumber must return for it; nothing is written.
struct NumberCase {
  LONG index;
  LONG value;
};

// What a new object reads back for each number index: every index it serves,
// and some it does not, which answer 106 as the value.
const NumberCase kInitialNumbers[] = {
    {PIDX_Claimed, 0},          {PIDX_DeviceEnabled, 0},
    {PIDX_FreezeEvents, 0},     {PIDX_ResultCode, 0},
    {PIDX_ResultCodeExtended, 0}, {PIDX_ServiceObjectVersion, 1004301},
    {PIDX_State, OPOS_S_CLOSED}, {PIDX_BinaryConversion, 0},
    {PIDX_PowerNotify, 0},      {PIDX_PowerState, 2000},
    {PIDX_CapPowerReporting, 0}, {PIDXLock_KeyPosition, 0},
    {PIDXLock_PositionCount, 3},
    {PIDX_DataEventEnabled, 106}, {0, 106}, {-1, 106}, {5, 106}, {10, 106}, {12, 106}, {4003, 106},
    {PIDX_CheckHealthText, 106}, {PIDX_ServiceObjectDescription, 106},
};

// The same for the string indices; an index not served reads "[Error]".
const struct StringCase {
  LONG index;
  const char* text;
} kInitialStrings[] = {
    {PIDX_CheckHealthText, ""},
    {PIDX_DeviceDescription, "Varnok KeyLock"},
    {PIDX_DeviceName, "Varnok KeyLock"},
    {PIDX_ServiceObjectDescription, "Varnok OPOS Ver 1.4 Tellum KeyLock Service Object"},
    {1000005, "[Error]"}, {1000000, "[Error]"}, {0, "[Error]"}, {3, "[Error]"}, {-1000001, "[Error]"},
};

TEST_F(Properties, NewObjectReadsBackTheInitialNumbers) {
  for (const NumberCase& c : kInitialNumbers)
    EXPECT_EQ(K().GetPropertyNumber(c.index), c.value) << "index " << c.index;
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 0) << "unserved indices leave ResultCode alone";
}

TEST_F(Properties, StringTableAndErrorText) {
  K().SetPropertyNumber(PIDX_ResultCode, 77);
  for (const StringCase& c : kInitialStrings)
    EXPECT_EQ(TakeBstr(K().GetPropertyString(c.index)), c.text) << "index " << c.index;
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 77);
}

// A property the object starts to serve gets a row of expected values above:
// every row of its table that a new object serves is checked there, with a
// value that is not the unknown index's.
TEST_F(Properties, EveryServedIndexHasAnExpectedValueHere) {
  for (const CKeylockProperty& p : CKeylock::Properties()) {
    if (K().ServedProperty(p.Index) == NULL) continue;
    bool listed = false;
    if (p.Number != NULL) {
      for (const NumberCase& c : kInitialNumbers) listed = listed || (c.index == p.Index && c.value != 106);
    } else {
      for (const StringCase& c : kInitialStrings)
        listed = listed || (c.index == p.Index && std::string(c.text) != "[Error]");
    }
    EXPECT_TRUE(listed) << p.Name << " (" << p.Index << ") is served but has no expected value";
  }
}

TEST_F(Properties, SetPropertyStringChangesNothing) {
  K().SetPropertyNumber(PIDX_ResultCode, 9);
  // Four served string indices and one that is not; none may store the text or disturb the 9 in
  // ResultCode.
  for (LONG index : {PIDX_CheckHealthText, PIDX_DeviceDescription, PIDX_DeviceName, PIDX_ServiceObjectDescription, 7})
    K().SetPropertyString(index, "changed");
  EXPECT_EQ(TakeBstr(K().GetPropertyString(PIDX_DeviceName)), "Varnok KeyLock");
  EXPECT_EQ(TakeBstr(K().GetPropertyString(PIDX_CheckHealthText)), "");
  EXPECT_EQ(TakeBstr(K().GetPropertyString(PIDX_ServiceObjectDescription)),
            "Varnok OPOS Ver 1.4 Tellum KeyLock Service Object");
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 9);
}

// One SetPropertyNumber from a known ResultCode (77), then the property and
// ResultCode read back.
struct SetCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  LONG index, value;
  // Usually the index just written. Rows whose index has no number to read back (0, -3,
  // PIDX_DeviceName) look at DeviceEnabled instead, to show that the written 1 did not land there.
  LONG readIndex, expected;  // the property read back afterwards
  LONG resultCode;           // 77: left alone
};
// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of SetCase;
// without it a failure would print the struct as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.label; }
// Takes WithParamInterface rather than TestWithParam because Properties already derives from Test,
// and a second Test base would be ambiguous.
class SetNumber : public Properties, public ::testing::WithParamInterface<SetCase> {};

// Example, row BinaryConversion3: ResultCode is set to 77, the write of 3 is refused, the property
// still reads 0 and ResultCode has become 106. For Enable5 the property reads 1 and ResultCode
// goes from 77 to 0.
TEST_P(SetNumber, ChangesThePropertyAndResultCodeAsTheTableSays) {
  const SetCase& c = GetParam();
  K().SetPropertyNumber(PIDX_ResultCode, 77);
  K().SetPropertyNumber(c.index, c.value);
  EXPECT_EQ(K().GetPropertyNumber(c.readIndex), c.expected);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), c.resultCode);
}

// Each row gets a fresh object. DeviceEnabled folds a nonzero value to 1, while FreezeEvents keeps
// the number as given, such as 7 or -3. BinaryConversion takes 0 to 2; PowerNotify refuses even
// the 0 it already holds. A write to ResultCode is stored as it stands, so there the last two
// columns agree.
const SetCase kSetCases[] = {
    {"Enable5", PIDX_DeviceEnabled, 5, PIDX_DeviceEnabled, 1, 0},
    {"EnableNegative", PIDX_DeviceEnabled, -1, PIDX_DeviceEnabled, 1, 0},
    {"Disable", PIDX_DeviceEnabled, 0, PIDX_DeviceEnabled, 0, 0},
    {"Freeze7", PIDX_FreezeEvents, 7, PIDX_FreezeEvents, 7, 0},
    {"FreezeNegative", PIDX_FreezeEvents, -3, PIDX_FreezeEvents, -3, 0},
    {"Unfreeze", PIDX_FreezeEvents, 0, PIDX_FreezeEvents, 0, 0},
    {"ResultCode42", PIDX_ResultCode, 42, PIDX_ResultCode, 42, 42},
    {"ResultCodeNegative", PIDX_ResultCode, -7, PIDX_ResultCode, -7, -7},
    {"BinaryConversionNone", PIDX_BinaryConversion, 0, PIDX_BinaryConversion, 0, 0},
    {"BinaryConversionNibble", PIDX_BinaryConversion, 1, PIDX_BinaryConversion, 1, 0},
    {"BinaryConversionDecimal", PIDX_BinaryConversion, 2, PIDX_BinaryConversion, 2, 0},
    {"BinaryConversion3", PIDX_BinaryConversion, 3, PIDX_BinaryConversion, 0, 106},
    {"BinaryConversionNegative", PIDX_BinaryConversion, -1, PIDX_BinaryConversion, 0, 106},
    {"PowerNotify0", PIDX_PowerNotify, 0, PIDX_PowerNotify, 0, 106},
    {"PowerNotify1", PIDX_PowerNotify, 1, PIDX_PowerNotify, 0, 106},
    // Read-only and unserved indices: ignored, ResultCode as it was.
    {"Claimed", PIDX_Claimed, 1, PIDX_Claimed, 0, 77},
    {"ResultCodeExtended", PIDX_ResultCodeExtended, 5, PIDX_ResultCodeExtended, 0, 77},
    {"ServiceObjectVersion", PIDX_ServiceObjectVersion, 1, PIDX_ServiceObjectVersion, 1004301, 77},
    {"State", PIDX_State, 2, PIDX_State, 1, 77},
    {"PowerState", PIDX_PowerState, 2001, PIDX_PowerState, 2000, 77},
    {"CapPowerReporting", PIDX_CapPowerReporting, 1, PIDX_CapPowerReporting, 0, 77},
    {"KeyPosition", PIDXLock_KeyPosition, 3, PIDXLock_KeyPosition, 0, 77},
    {"PositionCount", PIDXLock_PositionCount, 5, PIDXLock_PositionCount, 3, 77},
    {"DataEventEnabled", PIDX_DataEventEnabled, 1, PIDX_DataEventEnabled, 106, 77},
    {"IndexZero", 0, 1, PIDX_DeviceEnabled, 0, 77},
    {"IndexNegative", -3, 1, PIDX_DeviceEnabled, 0, 77},
    {"StringIndex", PIDX_DeviceName, 1, PIDX_DeviceEnabled, 0, 77},
};
INSTANTIATE_TEST_SUITE_P(Table, SetNumber, ::testing::ValuesIn(kSetCases),
                         [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.label); });

// The refusals in the table start from 0 and cannot tell a kept value from one reset to 0;
// starting from 2 can.
TEST_F(Properties, RefusedBinaryConversionKeepsTheEarlierValue) {
  K().SetPropertyNumber(PIDX_BinaryConversion, 2);
  K().SetPropertyNumber(PIDX_BinaryConversion, 3);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_BinaryConversion), 2);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 106);
}

TEST_F(Properties, SettersReturnTheirResultAndRecordIt) {
  const struct {
    const char* label;
    // A member pointer lets one loop call the setters directly, without the index dispatch of
    // SetPropertyNumber.
    LONG (CKeylock::*setter)(LONG);
    LONG value;
    LONG rc;
  } cases[] = {
      {"DoDeviceEnabled", &CKeylock::DoDeviceEnabled, 9, 0},     {"DoFreezeEvents", &CKeylock::DoFreezeEvents, 1, 0},
      {"DoBinaryConversion ok", &CKeylock::DoBinaryConversion, 1, 0},
      {"DoBinaryConversion bad", &CKeylock::DoBinaryConversion, 4, 106},
      {"DoPowerNotify", &CKeylock::DoPowerNotify, 0, 106},
  };
  for (const auto& c : cases) {
    // Set anew for each row, otherwise the 0 recorded by one setter could pass for the result of
    // the next.
    K().SetResult(55);
    // The inner parentheses are needed because a call binds tighter than the .* operator.
    EXPECT_EQ((K().*c.setter)(c.value), c.rc) << c.label;
    EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), c.rc) << c.label;
  }
  EXPECT_EQ(K().SetResult(-12), -12);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), -12);
}

TEST_F(Properties, CheckEnabledFollowsDeviceEnabled) {
  K().SetResult(31);
  EXPECT_EQ(K().CheckEnabled(), OPOS_E_DISABLED);
  K().SetPropertyNumber(PIDX_DeviceEnabled, 1);
  // Enabling has just recorded 0, so the marker must be set again before the second check.
  K().SetResult(31);
  EXPECT_EQ(K().CheckEnabled(), OPOS_SUCCESS);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 31) << "CheckEnabled records nothing";
}

// KeyPosition shows what the poller stored only while the device is enabled.
TEST_F(Properties, KeyPositionIsZeroWhileDisabled) {
  KeylockProbe(K()).StoreKeyPosition(LOCK_KP_SUPR);
  EXPECT_EQ(K().GetPropertyNumber(PIDXLock_KeyPosition), 0);
  K().SetPropertyNumber(PIDX_DeviceEnabled, 1);
  // Nothing was stored since the read of 0 above: disabling hides the position and does not erase
  // it.
  EXPECT_EQ(K().GetPropertyNumber(PIDXLock_KeyPosition), LOCK_KP_SUPR);
  KeylockProbe(K()).StoreKeyPosition(LOCK_KP_LOCK);
  EXPECT_EQ(K().GetPropertyNumber(PIDXLock_KeyPosition), LOCK_KP_LOCK);
  K().SetPropertyNumber(PIDX_DeviceEnabled, 0);
  EXPECT_EQ(K().GetPropertyNumber(PIDXLock_KeyPosition), 0);
}

// ---------------------------------------------------------------------------
// The freeze gates. The fixture creates them as OpenService does (manual
// reset, open) and takes them away again before the object goes.

class FreezeGates : public Properties {
 protected:
  void SetUp() override { ASSERT_TRUE(KeylockProbe(K()).CreateGates()); }
  // Googletest runs this before the fixture is destroyed, while the object the probe works on
  // still exists, and also when SetUp has failed.
  void TearDown() override { KeylockProbe(K()).CloseGates(); }
  // True means events may pass. Waiting on a manual-reset event leaves it signaled, so a test can
  // ask repeatedly without changing the gate.
  bool Open(Gate gate) { return KeylockProbe(K()).GateSignaled(gate); }
};

// The steps run on one object and build on each other. Two freezes with 7 are undone by a single
// 0, so freezes are not counted; -1 freezes like any nonzero value, and a second 0 leaves the gate
// open.
TEST_F(FreezeGates, FreezeEventsClosesAndOpensOnlyItsOwnGate) {
  const struct {
    LONG value;
    bool open;
  } steps[] = {{7, false}, {7, false}, {0, true}, {-1, false}, {0, true}, {0, true}};
  for (const auto& s : steps) {
    K().SetPropertyNumber(PIDX_FreezeEvents, s.value);
    EXPECT_EQ(Open(Gate::Freeze), s.open) << "FreezeEvents " << s.value;
    EXPECT_TRUE(Open(Gate::COFreeze)) << "the control object's gate is independent";
    EXPECT_EQ(K().GetPropertyNumber(PIDX_FreezeEvents), s.value);
  }
}

TEST_F(FreezeGates, COFreezeEventsMovesOnlyTheControlObjectsGate) {
  K().SetResult(66);
  const struct {
    BOOL freeze;
    // As with the property, one FALSE undoes two TRUEs, and 5 counts as TRUE.
    bool open;
  } steps[] = {{TRUE, false}, {TRUE, false}, {FALSE, true}, {5, false}, {FALSE, true}};
  for (const auto& s : steps) {
    EXPECT_EQ(K().COFreezeEvents(s.freeze), OPOS_SUCCESS);
    EXPECT_EQ(Open(Gate::COFreeze), s.open) << "Freeze " << s.freeze;
    EXPECT_TRUE(Open(Gate::Freeze));
    EXPECT_EQ(K().GetPropertyNumber(PIDX_FreezeEvents), 0) << "the property is not touched";
    EXPECT_EQ(K().GetPropertyNumber(PIDX_ResultCode), 66) << "COFreezeEvents records no result";
  }
}

// Outside the open period there are no gates: the calls still answer and
// store the property, and touch no handle.
TEST_F(Properties, FreezeWithoutGatesTouchesNoHandle) {
  K().SetResult(66);
  // Clears what earlier calls on this thread may have left. Setting or resetting an event through
  // a null handle would fail and put an error code here, which the last check would find.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(K().COFreezeEvents(TRUE), OPOS_SUCCESS);
  EXPECT_EQ(K().DoFreezeEvents(3), OPOS_SUCCESS);
  EXPECT_EQ(K().GetPropertyNumber(PIDX_FreezeEvents), 3);
  EXPECT_EQ(K().COFreezeEvents(FALSE), OPOS_SUCCESS);
  EXPECT_EQ(K().DoFreezeEvents(0), OPOS_SUCCESS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "no call failed on a missing handle";
}

}  // namespace
