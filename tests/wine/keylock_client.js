// A late-binding script client of the keylock service object, run by
// cscript after regsvr32:
//   cscript //nologo keylock_client.js PROGID [driver]
// It creates the object by its ProgID (the lane passes the one the module is
// built with), reads and writes properties, calls the methods by name and
// opens the service with a script object as the control object. With the
// argument "driver" the port driver is running and the key stands at normal,
// so waits for a key position can succeed.
// cscript dispatches no window messages (and its WScript.Sleep does not
// work), so status update events are left to the compiled client.
// Prints one line per check and a last line PASS or FAIL; exits 1 on failure.
if (WScript.Arguments.length < 1) {
  WScript.Echo("FAIL usage: cscript //nologo keylock_client.js PROGID [driver]");
  WScript.Quit(2);
}
var PROGID = WScript.Arguments(0);
var withDriver = WScript.Arguments.length > 1 && WScript.Arguments(1) == "driver";

var checks = 0, failures = 0;
function check(ok, what) {
  checks++;
  if (!ok) failures++;
  WScript.Echo((ok ? "ok   " : "FAIL ") + what);
}
function hex(n) { return "0x" + (n >>> 0).toString(16).toUpperCase(); }
// Runs f; a script error (an automation error of the call) fails the check.
function attempt(what, f) {
  try {
    return { value: f(), error: null };
  } catch (e) {
    return { value: undefined, error: e };
  }
}
function eq(what, f, expected) {
  var r = attempt(what, f);
  if (r.error) {
    check(false, what + " threw " + hex(r.error.number) + " " + r.error.message);
    return;
  }
  check(r.value === expected, what + " = " + r.value + (r.value === expected ? "" : " (expected " + expected + ")"));
}
function throws(what, f) {
  var r = attempt(what, f);
  check(r.error !== null, what + (r.error ? " refused: " + hex(r.error.number) : " was not refused"));
}

var PIDX = { Claimed: 1, DataEventEnabled: 2, DeviceEnabled: 3, FreezeEvents: 4, ResultCode: 6,
  ResultCodeExtended: 7, ServiceObjectVersion: 8, State: 9, BinaryConversion: 11, PowerNotify: 13,
  PowerState: 14, CapPowerReporting: 501, KeyPosition: 4001, PositionCount: 4002,
  CheckHealthText: 1000001, DeviceDescription: 1000002, DeviceName: 1000003, ServiceObjectDescription: 1000004 };

function num(so, index) { return function () { return so.GetPropertyNumber(index); }; }

var so = null;
try {
  so = new ActiveXObject(PROGID);
} catch (e) {
  check(false, "new ActiveXObject(\"" + PROGID + "\") threw " + hex(e.number) + " " + e.message);
}

if (so) {
  check(true, "new ActiveXObject(\"" + PROGID + "\")");

  // A new object's properties.
  var initial = [
    ["Claimed", PIDX.Claimed, 0], ["DeviceEnabled", PIDX.DeviceEnabled, 0], ["FreezeEvents", PIDX.FreezeEvents, 0],
    ["ResultCode", PIDX.ResultCode, 0], ["ResultCodeExtended", PIDX.ResultCodeExtended, 0],
    ["ServiceObjectVersion", PIDX.ServiceObjectVersion, 1004301], ["State", PIDX.State, 1],
    ["BinaryConversion", PIDX.BinaryConversion, 0], ["PowerNotify", PIDX.PowerNotify, 0],
    ["PowerState", PIDX.PowerState, 2000], ["CapPowerReporting", PIDX.CapPowerReporting, 0],
    ["KeyPosition", PIDX.KeyPosition, 0], ["PositionCount", PIDX.PositionCount, 3],
    ["DataEventEnabled (not served)", PIDX.DataEventEnabled, 106], ["index 0", 0, 106],
    ["a string index", PIDX.DeviceName, 106]
  ];
  for (var i = 0; i < initial.length; i++)
    eq("GetPropertyNumber " + initial[i][0], num(so, initial[i][1]), initial[i][2]);

  var strings = [
    ["CheckHealthText", PIDX.CheckHealthText, ""], ["DeviceDescription", PIDX.DeviceDescription, "Varnok KeyLock"],
    ["DeviceName", PIDX.DeviceName, "Varnok KeyLock"],
    ["ServiceObjectDescription", PIDX.ServiceObjectDescription, "Varnok OPOS Ver 1.4 Tellum KeyLock Service Object"],
    ["index 1000005", 1000005, "[Error]"], ["index 3", 3, "[Error]"]
  ];
  for (var i = 0; i < strings.length; i++)
    eq("GetPropertyString " + strings[i][0], (function (ix) { return function () { return so.GetPropertyString(ix); }; })(strings[i][1]), strings[i][2]);

  // Writes, in order: [index, value, property read back, ResultCode after].
  var writes = [
    [PIDX.BinaryConversion, 2, 2, 0], [PIDX.BinaryConversion, 3, 2, 106], [PIDX.BinaryConversion, -1, 2, 106],
    [PIDX.BinaryConversion, 0, 0, 0], [PIDX.PowerNotify, 1, 0, 106], [PIDX.PowerNotify, 0, 0, 106],
    [PIDX.ResultCode, 42, 42, 42], [PIDX.State, 2, 1, 42], [PIDX.KeyPosition, 3, 0, 42],
    [PIDX.FreezeEvents, 7, 7, 0], [PIDX.FreezeEvents, 0, 0, 0]
  ];
  for (var i = 0; i < writes.length; i++) {
    var w = writes[i], what = "SetPropertyNumber(" + w[0] + ", " + w[1] + ")";
    var r = attempt(what, function () { return so.SetPropertyNumber(w[0], w[1]); });
    check(!r.error && r.value === undefined, what + " returns nothing");
    eq(what + ": property", num(so, w[0]), w[2]);
    if (w[0] != PIDX.ResultCode) eq(what + ": ResultCode", num(so, PIDX.ResultCode), w[3]);
  }
  attempt("SetPropertyString", function () { return so.SetPropertyString(PIDX.DeviceName, "Other"); });
  eq("SetPropertyString leaves DeviceName", function () { return so.GetPropertyString(PIDX.DeviceName); }, "Varnok KeyLock");

  // The methods with fixed outcomes, closed and disabled.
  eq("Claim(1000)", function () { return so.Claim(1000); }, 106);
  eq("Claimed after Claim", num(so, PIDX.Claimed), 0);
  eq("ResultCode after Claim", num(so, PIDX.ResultCode), 106);
  so.SetPropertyNumber(PIDX.ResultCode, 0);
  eq("Release()", function () { return so.Release(); }, 106);
  eq("ResultCode after Release", num(so, PIDX.ResultCode), 106);
  eq("CheckHealth(1) while disabled", function () { return so.CheckHealth(1); }, 105);
  eq("CheckHealth(4) while disabled", function () { return so.CheckHealth(4); }, 105);
  eq("StartThread()", function () { return so.StartThread(); }, 0);
  eq("ResultCode after StartThread", num(so, PIDX.ResultCode), 105);
  eq("PosEventMessage(0x4201, 1, 2)", function () { return so.PosEventMessage(0x4201, 1, 2); }, undefined);
  eq("COFreezeEvents(true) while closed", function () { return so.COFreezeEvents(true); }, 0);
  eq("COFreezeEvents(false) while closed", function () { return so.COFreezeEvents(false); }, 0);
  eq("ResultCode after COFreezeEvents", num(so, PIDX.ResultCode), 105);
  eq("WaitForKeylockChange(2, 0) while disabled", function () { return so.WaitForKeylockChange(2, 0); }, 105);
  eq("WaitForKeylockChange(4, -2) while disabled", function () { return so.WaitForKeylockChange(4, -2); }, 105);

  // DirectIO's last two parameters are by reference. A script engine passes
  // plain values there; the dispatch layer either lets them through or
  // refuses every such call alike with a type mismatch, never half of it.
  var d1 = attempt("DirectIO(1)", function () { return so.DirectIO(1, 7, "text"); });
  var d2 = attempt("DirectIO(2)", function () { return so.DirectIO(2, 7, "text"); });
  if (!d1.error && !d2.error) {
    check(d1.value === 0, "DirectIO(1, 7, \"text\") = " + d1.value);
    check(d2.value === 106, "DirectIO(2, 7, \"text\") = " + d2.value);
    eq("ResultCode after DirectIO(2)", num(so, PIDX.ResultCode), 106);
  } else {
    check(d1.error && d2.error && d1.error.number == d2.error.number,
          "DirectIO with by-value arguments refused alike: " + (d1.error ? hex(d1.error.number) : d1.value) +
          ", " + (d2.error ? hex(d2.error.number) : d2.value));
    eq("ResultCode untouched by a refused DirectIO", num(so, PIDX.ResultCode), 105);
  }

  // Names the object does not have.
  throws("ClearInput()", function () { return so.ClearInput(); });
  throws("GetPropertyNumber() without its argument", function () { return so.GetPropertyNumber(); });
  eq("ResultCode after refused calls", num(so, PIDX.ResultCode), d1.error ? 105 : 106);

  // A control object without SOStatusUpdate is refused.
  var bad = new ActiveXObject(PROGID);
  var partialCO = { SODirectIO: function (n, d, s) {} };
  eq("OpenService with a CO lacking SOStatusUpdate", function () { return bad.OpenService("Keylock", "WineLane", partialCO); }, 104);
  eq("State after the refused OpenService", num(bad, PIDX.State), 1);
  eq("ResultCode after the refused OpenService", num(bad, PIDX.ResultCode), 104);
  bad = null;

  // The open period, with a script object as the control object.
  var statuses = [];
  var co = {
    SOStatusUpdate: function (status) { statuses.push(status); },
    SODirectIO: function (number, data, text) {}
  };
  so.SetPropertyNumber(PIDX.DeviceEnabled, 1);
  eq("OpenService with a script CO", function () { return so.OpenService("Keylock", "WineLane", co); }, 0);
  eq("State when open", num(so, PIDX.State), 2);
  eq("DeviceEnabled after OpenService", num(so, PIDX.DeviceEnabled), 0);
  eq("ResultCode after OpenService", num(so, PIDX.ResultCode), 0);
  eq("CheckHealth(1) open but disabled", function () { return so.CheckHealth(1); }, 105);
  so.SetPropertyNumber(PIDX.DeviceEnabled, 5);
  eq("DeviceEnabled after enabling with 5", num(so, PIDX.DeviceEnabled), 1);
  // The check reads the key switch: without the port driver it fails with
  // OPOS_E_NOHARDWARE and names the driver.
  var healthy = withDriver ? 0 : 107;
  var health = [[1, healthy], [2, healthy], [3, healthy], [0, 106], [4, 106]];
  for (var i = 0; i < health.length; i++)
    eq("CheckHealth(" + health[i][0] + ") enabled", (function (l) { return function () { return so.CheckHealth(l); }; })(health[i][0]), health[i][1]);
  var healthText = so.GetPropertyString(PIDX.CheckHealthText);
  if (withDriver)
    check(healthText === "Interactive HCheck: Successful", "CheckHealthText after CheckHealth(3) = " + healthText);
  else
    check(healthText.indexOf("Interactive HCheck: port driver \\\\.\\GpdDev not available (error ") === 0,
          "CheckHealthText after CheckHealth(3) = " + healthText);

  var waits = [[4, 0, 106], [-1, 0, 106], [1, -2, 106]];
  if (withDriver)
    // The key stands at normal: a wait for it succeeds, others time out
    // (Timeout 1 allows one 500 ms step).
    waits = waits.concat([[2, 2000, 0], [3, 0, 112], [3, 1, 112], [0, 0, 112], [2, -1, 0]]);
  else
    WScript.Echo("skip waits for a key position: the port driver is not running");
  for (var i = 0; i < waits.length; i++) {
    var a = waits[i];
    eq("WaitForKeylockChange(" + a[0] + ", " + a[1] + ")",
       (function (p, t) { return function () { return so.WaitForKeylockChange(p, t); }; })(a[0], a[1]), a[2]);
    eq("ResultCode after it", num(so, PIDX.ResultCode), a[2]);
  }
  if (withDriver) eq("KeyPosition enabled, key at normal", num(so, PIDX.KeyPosition), 2);

  eq("COFreezeEvents(true) open", function () { return so.COFreezeEvents(true); }, 0);
  eq("FreezeEvents after COFreezeEvents", num(so, PIDX.FreezeEvents), 0);
  eq("COFreezeEvents(false) open", function () { return so.COFreezeEvents(false); }, 0);
  so.SetPropertyNumber(PIDX.DeviceEnabled, 0);
  eq("KeyPosition disabled", num(so, PIDX.KeyPosition), 0);
  eq("WaitForKeylockChange(2, 0) disabled", function () { return so.WaitForKeylockChange(2, 0); }, 105);

  so.SetPropertyNumber(PIDX.DeviceEnabled, 1);
  eq("Close()", function () { return so.Close(); }, 0);
  eq("State after Close", num(so, PIDX.State), 1);
  eq("DeviceEnabled kept by Close", num(so, PIDX.DeviceEnabled), 1);
  eq("ResultCode after Close", num(so, PIDX.ResultCode), 0);
  check(statuses.length == 0, "no status update without a key turn (got " + statuses.length + ")");

  // The same object opens and closes again.
  eq("second OpenService", function () { return so.OpenService("Keylock", "WineLane", co); }, 0);
  eq("second Close", function () { return so.Close(); }, 0);

  // Releasing the last reference to an open object closes it on the way; a
  // fault there (a crash in the destructor's Close, or in the module's
  // unload) ends cscript before the PASS line below.
  var open = new ActiveXObject(PROGID);
  eq("OpenService before the last release", function () { return open.OpenService("Keylock", "WineLane", co); }, 0);
  open = null;
  so = null;
  CollectGarbage();
}

WScript.Echo((failures ? "FAIL" : "PASS") + " keylock_client.js: " + checks + " checks, " + failures + " failed");
WScript.Quit(failures ? 1 : 0);
