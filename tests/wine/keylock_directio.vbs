' DirectIO as a VBScript client calls it: VBScript hands variables over by
' reference (VT_VARIANT | VT_BYREF), the form that DirectIO's last two
' parameters take. Run by cscript after regsvr32, with the ProgID the module
' is built with:
'   cscript //nologo keylock_directio.vbs PROGID
' Prints one line per check and a last line PASS or FAIL; exits 1 on failure.
Option Explicit
Dim checks, failures
checks = 0
failures = 0

Sub Check(ok, what)
  checks = checks + 1
  If ok Then
    WScript.Echo "ok   " & what
  Else
    failures = failures + 1
    WScript.Echo "FAIL " & what
  End If
End Sub

If WScript.Arguments.Count < 1 Then
  WScript.Echo "FAIL usage: cscript //nologo keylock_directio.vbs PROGID"
  WScript.Quit 2
End If
Dim so, data, text, rc, cases, c
Set so = CreateObject(WScript.Arguments(0))

' Command, data, text, expected result. The values behind the references are
' neither read nor changed, whatever the command. CLng makes the data a
' 32-bit VT_I4, the type of DirectIO's pData.
cases = Array(Array(1, 7, "text", 0), Array(0, -5, "", 106), Array(2, 123456, "long text " & String(200, "x"), 106))
For Each c In cases
  data = CLng(c(1))
  text = c(2)
  On Error Resume Next
  rc = so.DirectIO(c(0), data, text)
  If Err.Number <> 0 Then
    Check False, "DirectIO(" & c(0) & ", ...) raised &H" & Hex(Err.Number) & " " & Err.Description
    Err.Clear
  Else
    Check rc = c(3), "DirectIO(" & c(0) & ", " & c(1) & ", ...) = " & rc & " (expected " & c(3) & ")"
    Check data = c(1) And VarType(data) = vbLong And text = c(2), "DirectIO(" & c(0) & ") left both references as they were"
    Check so.GetPropertyNumber(6) = c(3), "ResultCode after DirectIO(" & c(0) & ") = " & so.GetPropertyNumber(6)
  End If
  On Error GoTo 0
Next

' A 16-bit integer behind the reference is not a LONG: the call is refused
' before the method runs (VBScript reports DISP_E_TYPEMISMATCH as error 13),
' and ResultCode keeps the last method's value.
so.SetPropertyNumber 6, 42
data = 7
text = "text"
On Error Resume Next
rc = so.DirectIO(1, data, text)
Dim refused
refused = Err.Number
Err.Clear
On Error GoTo 0
Check refused = 13 Or refused = &H80020005, "DirectIO with a VT_I2 behind pData refused with a type mismatch (&H" & Hex(refused) & ")"
Check so.GetPropertyNumber(6) = 42, "ResultCode untouched by the refused call = " & so.GetPropertyNumber(6)
Set so = Nothing

If failures = 0 Then
  WScript.Echo "PASS keylock_directio.vbs: " & checks & " checks"
  WScript.Quit 0
Else
  WScript.Echo "FAIL keylock_directio.vbs: " & checks & " checks, " & failures & " failed"
  WScript.Quit 1
End If
