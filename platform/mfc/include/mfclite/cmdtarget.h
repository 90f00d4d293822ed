// CCmdTarget: reference counting, OLE Automation driven by a dispatch map,
// QueryInterface driven by an interface map, and the message map that CWnd
// routes window messages through.
//
// The maps are constant tables built by the BEGIN_/END_ macros in the
// implementation file of a class; each names the map of its base class.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "mfclite/object.h"

class CCmdTarget;

// ---------------------------------------------------------------------------
// Parameter type strings of dispatch map entries and of
// COleDispatchDriver::InvokeHelper: one byte per parameter, its VARTYPE.
// A by-reference parameter is its type plus VT_MFCBYREF (one byte); VT_BSTRA
// is a narrow string (LPCSTR) on the C++ side and a BSTR on the wire.
#define VT_MFCBYREF 0x40
#define VT_BSTRA 14
#define VTS_I2 "\x02"
#define VTS_I4 "\x03"
#define VTS_R8 "\x05"
#define VTS_DISPATCH "\x09"
#define VTS_BOOL "\x0B"
#define VTS_VARIANT "\x0C"
#define VTS_WBSTR "\x08"
#define VTS_BSTR "\x0E"
#define VTS_PI4 "\x43"
#define VTS_PBSTR "\x48"
#define VTS_NONE ""

// ---------------------------------------------------------------------------
// Dispatch map.

// One argument after conversion, in the form its VTS code asks for: VTS_I4
// and VTS_BOOL in lVal (a BOOL as TRUE/FALSE), VTS_BSTR as a narrow string
// valid for the call, VTS_DISPATCH as a borrowed pointer, VTS_PI4 and
// VTS_PBSTR as pointers into the caller's variant.
struct AFX_DISPARG {
  LONG lVal;
  LPCSTR pszVal;
  IDispatch* pdispVal;
  LONG* plVal;
  BSTR* pbstrVal;
};

// The method's result: VT_I4 in lVal, VT_BSTR in bstrVal (owned by the
// dispatch layer until handed on).
struct AFX_DISPRESULT {
  LONG lVal;
  BSTR bstrVal;
};

typedef void (*AFX_DISPCALL)(CCmdTarget* pTarget, const AFX_DISPARG* pArgs, AFX_DISPRESULT* pResult);

struct AFX_DISPMAP_ENTRY {
  LPCSTR lpszName;     // external name; NULL ends the table
  DISPID lDispID;      // DISPID_UNKNOWN: numbered by position
  LPCSTR lpszParams;   // VTS string
  VARTYPE vt;          // result type: VT_I4, VT_BSTR or VT_EMPTY
  AFX_DISPCALL pfnCall;
  // What the member's C++ signature accepts, one letter per parameter, then
  // ':' and the result letter (see AfxDispTypeCode); checked against
  // lpszParams and vt before every call.
  LPCSTR lpszSignature;
};

struct AFX_DISPMAP {
  const AFX_DISPMAP* (*pfnGetBaseMap)();
  const AFX_DISPMAP_ENTRY* lpEntries;
};

// Letters of AFX_DISPMAP_ENTRY::lpszSignature: 'I' a 32-bit integer (LONG,
// int, BOOL: VTS_I4, VTS_BOOL, VT_I4), 'S' LPCSTR (VTS_BSTR), 'D' IDispatch*
// (VTS_DISPATCH), 'P' LONG* (VTS_PI4), 'B' BSTR* (VTS_PBSTR), 'W' BSTR
// (result VT_BSTR), 'V' void (VT_EMPTY); '?' anything else, never accepted.
template <class T>
constexpr char AfxDispTypeCode() {
  if constexpr (std::is_void_v<T>) {
    return 'V';
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    return 'I';
  } else if constexpr (std::is_same_v<T, LPCSTR>) {
    return 'S';
  } else if constexpr (std::is_same_v<T, IDispatch*>) {
    return 'D';
  } else if constexpr (std::is_same_v<T, BSTR*>) {
    return 'B';
  } else if constexpr (std::is_same_v<T, BSTR>) {
    // Before 'P': where OLECHAR is a 32-bit wchar_t, a BSTR is a pointer to a
    // 4-byte integral type too.
    return 'W';
  } else if constexpr (std::is_pointer_v<T> && std::is_integral_v<std::remove_pointer_t<T>> &&
                       sizeof(std::remove_pointer_t<T>) == 4 && !std::is_const_v<std::remove_pointer_t<T>>) {
    return 'P';
  } else {
    return '?';
  }
}

template <class T>
T AfxDispArgAs(const AFX_DISPARG& a) {
  constexpr char code = AfxDispTypeCode<T>();
  if constexpr (code == 'I') {
    return static_cast<T>(a.lVal);
  } else if constexpr (code == 'S') {
    return a.pszVal;
  } else if constexpr (code == 'D') {
    return a.pdispVal;
  } else if constexpr (code == 'P') {
    return reinterpret_cast<T>(a.plVal);
  } else if constexpr (code == 'B') {
    return a.pbstrVal;
  } else {
    static_assert(code != '?', "dispatch method parameter of a type the dispatch map cannot pass");
    return T();
  }
}

template <class Pmf>
struct AfxMemberTraits;
template <class C, class R, class... A>
struct AfxMemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  static constexpr size_t Arity = sizeof...(A);
  static constexpr char Signature[] = {AfxDispTypeCode<A>()..., ':', AfxDispTypeCode<R>(), '\0'};
  template <size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

// The call of one dispatch method, generated per member by DISP_FUNCTION.
template <auto Pmf>
struct AfxDispInvoker {
  using Traits = AfxMemberTraits<decltype(Pmf)>;
  using C = typename Traits::Class;
  using R = typename Traits::Result;

  template <size_t... I>
  static R CallWith(C* p, const AFX_DISPARG* pArgs, std::index_sequence<I...>) {
    return (p->*Pmf)(AfxDispArgAs<typename Traits::template Arg<I>>(pArgs[I])...);
  }

  static void Call(CCmdTarget* pTarget, const AFX_DISPARG* pArgs, AFX_DISPRESULT* pResult) {
    C* p = static_cast<C*>(pTarget);
    constexpr char rc = AfxDispTypeCode<R>();
    static_assert(rc == 'V' || rc == 'I' || rc == 'W', "dispatch method result must be void, a 32-bit integer or BSTR");
    if constexpr (rc == 'V') {
      CallWith(p, pArgs, std::make_index_sequence<Traits::Arity>());
    } else if constexpr (rc == 'I') {
      pResult->lVal = static_cast<LONG>(CallWith(p, pArgs, std::make_index_sequence<Traits::Arity>()));
    } else {
      pResult->bstrVal = CallWith(p, pArgs, std::make_index_sequence<Traits::Arity>());
    }
  }
};

// TRUE when the entry's VTS string and result type fit its member's C++
// signature; the dispatch layer refuses to call an entry that does not.
BOOL AfxDispEntryIsConsistent(const AFX_DISPMAP_ENTRY* pEntry);

// ---------------------------------------------------------------------------
// Interface map: each entry maps an IID to an interface part of the object.
struct AFX_INTERFACEMAP_ENTRY {
  const IID* piid;  // NULL ends the table
  IUnknown* (*pfnGetPart)(CCmdTarget* pTarget);
};

struct AFX_INTERFACEMAP {
  const AFX_INTERFACEMAP* (*pfnGetBaseMap)();
  const AFX_INTERFACEMAP_ENTRY* pEntry;
};

// ---------------------------------------------------------------------------
// Message map: window message -> handler LRESULT (WPARAM, LPARAM).
typedef LRESULT (*AFX_MSGCALL)(CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  AFX_MSGCALL pfnCall;  // NULL ends the table
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

template <auto Pmf>
struct AfxMsgInvoker {
  using C = typename AfxMemberTraits<decltype(Pmf)>::Class;
  static LRESULT Call(CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam) {
    return (static_cast<C*>(pTarget)->*Pmf)(wParam, lParam);
  }
};

// ---------------------------------------------------------------------------
// Map macros.

#define DECLARE_DISPATCH_MAP()                    \
 public:                                          \
  static const AFX_DISPMAP* GetThisDispatchMap(); \
  virtual const AFX_DISPMAP* GetDispatchMap() const;

#define BEGIN_DISPATCH_MAP(theClass, baseClass)                                       \
  const AFX_DISPMAP* theClass::GetDispatchMap() const { return GetThisDispatchMap(); } \
  const AFX_DISPMAP* theClass::GetThisDispatchMap() {                                  \
    using TheBaseClass = baseClass;                                                    \
    static const AFX_DISPMAP_ENTRY _dispatchEntries[] = {
#define DISP_FUNCTION_ID(theClass, szExternalName, dispid, pfnMember, vtRetVal, vtsParams)        \
  {szExternalName, dispid, vtsParams, static_cast<VARTYPE>(vtRetVal),                            \
   &AfxDispInvoker<&theClass::pfnMember>::Call,                                                  \
   AfxMemberTraits<decltype(&theClass::pfnMember)>::Signature},
#define DISP_FUNCTION(theClass, szExternalName, pfnMember, vtRetVal, vtsParams) \
  DISP_FUNCTION_ID(theClass, szExternalName, DISPID_UNKNOWN, pfnMember, vtRetVal, vtsParams)
#define END_DISPATCH_MAP()                                                                   \
  {nullptr, DISPID_UNKNOWN, nullptr, static_cast<VARTYPE>(VT_EMPTY), nullptr, nullptr}};     \
  static const AFX_DISPMAP dispatchMap = {&TheBaseClass::GetThisDispatchMap, &_dispatchEntries[0]}; \
  return &dispatchMap;                                                                       \
  }

#define DECLARE_INTERFACE_MAP()                        \
 public:                                               \
  static const AFX_INTERFACEMAP* GetThisInterfaceMap(); \
  virtual const AFX_INTERFACEMAP* GetInterfaceMap() const;

#define BEGIN_INTERFACE_MAP(theClass, baseClass)                                            \
  const AFX_INTERFACEMAP* theClass::GetInterfaceMap() const { return GetThisInterfaceMap(); } \
  const AFX_INTERFACEMAP* theClass::GetThisInterfaceMap() {                                   \
    using TheBaseClass = baseClass;                                                           \
    static const AFX_INTERFACEMAP_ENTRY _interfaceEntries[] = {
// localClass names the part: Dispatch is CCmdTarget's m_xDispatch.
#define INTERFACE_PART(theClass, iid, localClass) \
  {&(iid), [](CCmdTarget* p) -> IUnknown* { return &static_cast<theClass*>(p)->m_x##localClass; }},
#define END_INTERFACE_MAP()                                                                          \
  {nullptr, nullptr}};                                                                               \
  static const AFX_INTERFACEMAP interfaceMap = {&TheBaseClass::GetThisInterfaceMap, &_interfaceEntries[0]}; \
  return &interfaceMap;                                                                              \
  }

#define DECLARE_MESSAGE_MAP()                   \
 public:                                        \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  virtual const AFX_MSGMAP* GetMessageMap() const;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                  \
    using ThisClass [[maybe_unused]] = theClass;                                     \
    using TheBaseClass = baseClass;                                                  \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define ON_MESSAGE(message, memberFxn) {static_cast<UINT>(message), &AfxMsgInvoker<&ThisClass::memberFxn>::Call},
#define END_MESSAGE_MAP()                                                                     \
  {0, nullptr}};                                                                              \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                         \
  }

// ---------------------------------------------------------------------------
// CCmdTarget.
//
// The dispatch implementation (m_xDispatch):
// - GetIDsOfNames: riid must be IID_NULL (else DISP_E_UNKNOWNINTERFACE). The
//   first name is matched without regard to ASCII case; entries of the class's
//   own map get their table position (1, 2, ...) unless they carry a DISPID,
//   entries of the n-th base map (n << 16) | position. An unknown name gives
//   DISP_E_UNKNOWNNAME with DISPID_UNKNOWN. Methods have no named parameters,
//   so any further names are DISPID_UNKNOWN and the result DISP_E_UNKNOWNNAME.
//   Differs from OLE: case folding is ASCII only, whatever the locale.
// - Invoke: riid must be IID_NULL; an unknown DISPID, or a property put, gives
//   DISP_E_MEMBERNOTFOUND (DISPATCH_METHOD and DISPATCH_PROPERTYGET both call
//   the method); named arguments DISP_E_NONAMEDARGS; a count other than the
//   VTS string's DISP_E_BADPARAMCOUNT; an entry whose VTS string does not fit
//   its member E_UNEXPECTED. Each argument (rgvarg is last first) is converted
//   with VariantChangeType for by-value codes; by-reference codes take
//   VT_I4|VT_BYREF / VT_BSTR|VT_BYREF or a VT_VARIANT|VT_BYREF holding that
//   type, and the method then writes into the caller's variable. A failed
//   conversion gives DISP_E_TYPEMISMATCH (DISP_E_OVERFLOW when the value is
//   out of range) with *puArgErr = the index in rgvarg; a NULL reference is a
//   type mismatch. Before VariantChangeType sees a value it is checked, since
//   some systems' conversion crashes or answers wrongly on hostile input: a
//   type no VARIANT argument holds (arrays, records, unknown codes), a NULL
//   reference, a VT_VARIANT|VT_BYREF pointing at another reference and a
//   DECIMAL with a scale above 28 or a sign other than 0 or 0x80 are
//   DISP_E_TYPEMISMATCH; a float, double or date that rounds to no LONG
//   (NaN and the infinities included) or an unsigned or 64-bit integer beyond
//   a LONG is DISP_E_OVERFLOW where a LONG is wanted, and a NaN or infinity a
//   type mismatch where a BOOL is. Differs from MFC, which hands every value
//   on unchecked. No memory to convert the arguments gives E_OUTOFMEMORY.
//   Nothing is called when any check fails. A CException* (or
//   anything else) thrown by the method becomes DISP_E_EXCEPTION with
//   EXCEPINFO filled in.
// - The method may release the object's last reference (directly or through
//   a callee): Invoke does not touch the object after the method returns.
// - GetTypeInfoCount answers 0; GetTypeInfo DISP_E_BADINDEX (no type library).
// Invariant: m_dwRef is atomic, so references may be taken and dropped on any
// thread; the last release calls OnFinalRelease on the releasing thread. The
// maps are constant. Everything else (m_bAutomation) is set at construction.
class CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)

 public:
  CCmdTarget();
  virtual ~CCmdTarget();

  // Makes the object answer IDispatch (QueryInterface, GetIDispatch).
  void EnableAutomation();
  BOOL IsAutomationEnabled() const { return m_bAutomation; }
  // The object's IDispatch (AddRef'ed when bAddRef), NULL when automation is
  // not enabled.
  LPDISPATCH GetIDispatch(BOOL bAddRef);
  // The object behind an IDispatch of this library, else NULL.
  static CCmdTarget* FromIDispatch(LPDISPATCH lpDispatch);

  // Reference counting; the count starts at 1 for the creator. The release
  // that reaches 0 calls OnFinalRelease; a release at 0 does nothing.
  DWORD InternalAddRef();
  DWORD InternalRelease();
  DWORD InternalQueryInterface(const void* iid, LPVOID* ppvObj);
  DWORD ExternalAddRef();
  DWORD ExternalRelease();
  DWORD ExternalQueryInterface(const void* iid, LPVOID* ppvObj);
  // Called once the last reference is gone; deletes the object.
  virtual void OnFinalRelease();

  // The IDispatch implementation shared by every automation object; it
  // forwards to its owner.
  class XDispatch : public IDispatch {
   public:
    explicit XDispatch(CCmdTarget* pThis) : m_pThis(pThis) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    CCmdTarget* const m_pThis;
  } m_xDispatch;

  // The DISPID of the entry named lpszName (case-insensitive), or
  // DISPID_UNKNOWN.
  DISPID FindDispID(LPCSTR lpszName) const;

  std::atomic<LONG> m_dwRef;

 protected:
  BOOL m_bAutomation;

  const AFX_DISPMAP_ENTRY* FindDispEntry(DISPID dispid) const;

  DECLARE_DISPATCH_MAP()
  DECLARE_INTERFACE_MAP()
  DECLARE_MESSAGE_MAP()
};
