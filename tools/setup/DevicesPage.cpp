// The Devices page: the OPOS Keylock device entries of every registry view,
// each with where its ProgID leads, and adding, changing and removing one
// with the rules and messages of `keylock register/unregister --device`
// (DeviceEntries.h, the same code).
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceEntries.h"
#include "ErrorText.h"
#include "RegistryViews.h"
#include "Setup.h"
#include "SetupIds.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

// One line of the list. It holds copies of the view and the entry, so a row still says what was
// read even when the registry has changed since.
struct Row {
  RegistryView view;
  DeviceEntry entry;
};

// The page's state, owned by the page window (DWLP_USER) and used on the
// UI thread only.
struct DevicesPage {
  HWND page = NULL;
  HWND list = NULL;
  // Each list item carries its index into this vector as item data, so the vector must not be
  // refilled without refilling the list too. Refresh does both.
  std::vector<Row> rows;
  Layout layout;
};

// The poll period column: what the service uses, and why when the entry's
// own PollInterval is not it.
std::string PollText(const DeviceEntry& e) {
  // PollIntervalUsed fills this when the entry's value cannot be used. The texts below then name
  // the stored value or its wrong type, followed by the period used instead.
  std::string problem;
  const std::string used = std::to_string(PollIntervalUsed(e, &problem)) + " ms";
  // Tested before problem, so a missing value reads as the default whatever PollIntervalUsed says
  // about it.
  if (e.poll == DeviceEntry::Poll::Absent) return used + " (default)";
  if (problem.empty()) return used;
  if (e.poll == DeviceEntry::Poll::Number) return std::to_string(e.pollInterval) + " ms is out of range: " + used + " used";
  return "not a REG_DWORD: " + used + " used";
}

// The power reporting and level columns: what the service makes of the
// entry's values, a value it cannot use marked as `keylock devices` marks it.
std::string Shown(const std::string& value, const std::string& problem) {
  return problem.empty() ? value : value + " (unusable value)";
}

void SetStatus(DevicesPage& p, const std::string& text) { SetDlgItemTextA(p.page, IDC_DEV_STATUS, text.c_str()); }

// Change, Remove and the live test act on the selected row and are disabled without one. Adding
// and refreshing need no row and are left alone.
void UpdateButtons(DevicesPage& p) {
  const bool selected = SelectedRow(p.list) >= 0;
  EnableWindow(GetDlgItem(p.page, IDC_DEV_CHANGE), selected);
  EnableWindow(GetDlgItem(p.page, IDC_DEV_REMOVE), selected);
  EnableWindow(GetDlgItem(p.page, IDC_DEV_LIVE), selected);
}

// Reads every view's entries again; selects the entry named select in
// selectView's view when there is one, else the first.
void Refresh(DevicesPage& p, const std::string& select = "", int selectView = 0) {
  // The list is emptied before rows, so no list item is left with an index into a cleared vector.
  SendMessageA(p.list, LVM_DELETEALLITEMS, 0, 0);
  p.rows.clear();
  std::vector<std::string> problems;
  for (const RegistryView& view : RegistryViews()) {
    std::vector<DeviceEntry> entries;
    const LSTATUS rc = ReadDeviceEntries(view, &entries);
    // A view that cannot be read adds a problem line and the loop goes on, so the other view's
    // entries are still listed.
    if (rc != ERROR_SUCCESS)
      problems.push_back(std::string("cannot read HKEY_LOCAL_MACHINE\\") + OPOS_KEYLOCK_REGISTRY_ROOT + " in the " +
                         view.Name() + ": " + ErrorText(static_cast<DWORD>(rc)) + RegistryNote(rc));
    for (const DeviceEntry& e : entries) p.rows.push_back({view, e});
  }
  int chosen = -1;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    // The ProgID is followed in the entry's own view, because class registrations differ by view:
    // the same ProgID can resolve in the 64-bit view and lead nowhere in the 32-bit one.
    const Resolution res = ResolveProgId(r.entry.progId, r.view);
    std::string powerProblem, levelProblem;
    const int row = AddRow(p.list,
                           {std::to_string(r.view.bits) + "-bit", r.entry.name,
                            r.entry.progId.empty() ? "(none)" : r.entry.progId,
                            res.ok ? "yes" : "no: " + res.detail, res.module.empty() ? "-" : res.module,
                            PollText(r.entry), Shown(PowerReportingShown(r.entry, &powerProblem), powerProblem),
                            Shown(UposVersionShown(r.entry, &levelProblem), levelProblem)},
                           static_cast<LPARAM>(i));
    // The name alone is not enough, since a device such as Keylock can have an entry in both
    // views. What is kept is the list position AddRow returned, not the index i.
    if (!select.empty() && r.entry.name == select && r.view.bits == selectView) chosen = row;
  }
  if (!p.rows.empty()) SelectRow(p.list, chosen >= 0 ? chosen : 0);
  // Read problems come before the hint about an empty list, because an unreadable view also yields
  // no rows. With rows and no problems the status text is left as it was.
  if (!problems.empty())
    SetStatus(p, JoinLines(problems));
  else if (p.rows.empty())
    SetStatus(p, "No OPOS Keylock device entries under HKEY_LOCAL_MACHINE\\" OPOS_KEYLOCK_REGISTRY_ROOT
                 ". Add one (applications open the keylock by its name, often Keylock).");
  UpdateButtons(p);
}

// The selected row, or nullptr when none is selected or its item data is no index into rows. The
// pointer goes into p.rows and is invalid after the next Refresh.
const Row* Selected(DevicesPage& p) {
  const int row = SelectedRow(p.list);
  if (row < 0) return nullptr;
  // The index comes from the item data rather than from the list position, so the lookup does not
  // depend on the order in which the list shows its items.
  const LPARAM index = RowData(p.list, row);
  if (index < 0 || static_cast<size_t>(index) >= p.rows.size()) return nullptr;
  return &p.rows[static_cast<size_t>(index)];
}

// ---- The add/change dialog ---------------------------------------------------

struct EditRequest {
  // Points into the page's rows. It holds while the dialog is open, because Refresh runs after the
  // dialog has closed.
  const Row* existing;  // nullptr: a new entry
  // In the order of the combo box items: ApplyEdit uses the selected item's index directly as an
  // index here.
  std::vector<RegistryView> views;
  // This and the two fields below are filled when ApplyEdit succeeds; Edit reads them after the
  // dialog ends with IDOK.
  std::vector<std::string> said;  // what was done, for the page's status
  std::string name;
  int viewBits = 0;
};

// Checks the fields, writes the entry and, for a rename or a move to another view, removes the old
// one. It returns false with the reason shown and the focus on a field, and the dialog then stays
// open for another try.
bool ApplyEdit(HWND dialog, EditRequest& req) {
  const std::string name = WindowText(GetDlgItem(dialog, IDC_EDIT_NAME));
  const std::string pollText = WindowText(GetDlgItem(dialog, IDC_EDIT_POLL));
  const LRESULT viewIndex = SendDlgItemMessageA(dialog, IDC_EDIT_VIEW, CB_GETCURSEL, 0, 0);
  auto refuse = [&](const std::string& why, int focus) {
    SetDlgItemTextA(dialog, IDC_EDIT_ERROR, why.c_str());
    SetFocus(GetDlgItem(dialog, focus));
    return false;
  };
  const std::string problem = DeviceNameProblem(name);
  if (!problem.empty()) return refuse(problem, IDC_EDIT_NAME);
  DWORD poll = 0;
  // An empty field is no error: WriteDeviceEntry then gets a null period instead of a number.
  const bool havePoll = !pollText.empty();
  if (havePoll && !ParsePollInterval(pollText.c_str(), &poll))
    return refuse("poll period takes " + PollIntervalRange() + ", not '" + pollText + "'", IDC_EDIT_POLL);
  // CB_GETCURSEL gives a negative value (CB_ERR) when nothing is selected, so the sign is tested
  // before the cast to an unsigned type.
  if (viewIndex < 0 || static_cast<size_t>(viewIndex) >= req.views.size())
    return refuse("choose a registry view", IDC_EDIT_VIEW);
  const RegistryView& view = req.views[static_cast<size_t>(viewIndex)];

  std::vector<std::string> said;
  // Nothing has been removed at this point, so when the write fails the old entry is still in
  // place.
  if (WriteDeviceEntry(view, name, havePoll ? &poll : nullptr, &said) != ERROR_SUCCESS)
    return refuse(JoinLines(said), IDC_EDIT_NAME);
  // A renamed or moved entry: the old one goes once the new one is there.
  if (req.existing != nullptr &&
      (lstrcmpiA(req.existing->entry.name.c_str(), name.c_str()) != 0 || req.existing->view.bits != view.bits)) {
    // The old period goes with it, unless a new one was given.
    if (!havePoll && req.existing->entry.poll == DeviceEntry::Poll::Number) {
      // The first write gave the new key no period, so a second write brings over the old number.
      // If it fails, the edit still goes on. A value of another type is not carried over.
      DWORD old = req.existing->entry.pollInterval;
      std::vector<std::string> more;
      if (WriteDeviceEntry(view, name, &old, &more) == ERROR_SUCCESS) said.push_back(more.back());
    }
    // The new entry exists by now, so a failed removal does not refuse the edit. It is reported,
    // and both entries then remain.
    if (RemoveDeviceEntry(req.existing->view, req.existing->entry.name, &said) != DeviceRemoval::Removed)
      said.push_back("the old entry " + req.existing->entry.name + " stays");
  }
  req.said = said;
  req.name = name;
  req.viewBits = view.bits;
  return true;
}

// DWLP_USER holds the EditRequest on Edit's stack, which outlives the modal dialog. It is null for
// messages that arrive before WM_INITDIALOG.
INT_PTR CALLBACK EditProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  EditRequest* req = reinterpret_cast<EditRequest*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      req = reinterpret_cast<EditRequest*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      SetWindowTextA(dialog, req->existing != nullptr ? "Change device entry" : "Add device entry");
      // One character more than the longest name, so that a name that is too long reaches
      // DeviceNameProblem and is not silently cut to fit.
      SendDlgItemMessageA(dialog, IDC_EDIT_NAME, EM_LIMITTEXT, kMaxDeviceName + 1, 0);
      SendDlgItemMessageA(dialog, IDC_EDIT_POLL, EM_LIMITTEXT, 5, 0);
      int chosen = 0;
      for (size_t i = 0; i < req->views.size(); ++i) {
        SendDlgItemMessageA(dialog, IDC_EDIT_VIEW, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(req->views[i].Name().c_str()));
        // A new entry starts on this program's own view, an existing one on the view it was read
        // from. Without a match the first view is selected.
        const bool match = req->existing != nullptr ? req->views[i].bits == req->existing->view.bits : req->views[i].own;
        if (match) chosen = static_cast<int>(i);
      }
      SendDlgItemMessageA(dialog, IDC_EDIT_VIEW, CB_SETCURSEL, chosen, 0);
      // With one view there is nothing to choose. The disabled box keeps its selection, which
      // ApplyEdit still reads.
      if (req->views.size() < 2) EnableWindow(GetDlgItem(dialog, IDC_EDIT_VIEW), FALSE);
      // What an empty period means, as keylock register without
      // --poll-interval does it (WriteDeviceEntry).
      std::string note = "empty: " + std::to_string(KEYLOCK_POLL_NEW_ENTRY_MS) + " ms, as for a new entry";
      if (req->existing != nullptr) {
        SetDlgItemTextA(dialog, IDC_EDIT_NAME, req->existing->entry.name.c_str());
        note = "empty: the entry's value stays";
        if (req->existing->entry.poll == DeviceEntry::Poll::Number)
          SetDlgItemTextA(dialog, IDC_EDIT_POLL, std::to_string(req->existing->entry.pollInterval).c_str());
      }
      SetDlgItemTextA(dialog, IDC_EDIT_POLL_NOTE, note.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        if (ApplyEdit(dialog, *req)) EndDialog(dialog, IDOK);
        // The message counts as handled even when ApplyEdit refused; only EndDialog closes the
        // dialog.
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
  }
  return FALSE;
}

// Runs the dialog for a new entry (existing is nullptr) or a change. Its owner is the top-level
// window, so the whole setup window is disabled meanwhile, not just this page.
void Edit(DevicesPage& p, const Row* existing) {
  EditRequest req{existing, RegistryViews(), {}, "", 0};
  if (DialogBoxParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDD_DEVICE_EDIT), GetAncestor(p.page, GA_ROOT),
                      EditProc, reinterpret_cast<LPARAM>(&req)) != IDOK)
    return;
  // This refills p.rows, so existing dangles from here on. The new selection therefore comes from
  // the name and view saved in req.
  Refresh(p, req.name, req.viewBits);
  SetStatus(p, JoinLines(req.said));
}

void Remove(DevicesPage& p) {
  const Row* row = Selected(p);
  if (row == nullptr) return;
  // A copy, because the row belongs to p.rows, while the message box runs its own message loop
  // before the entry is used again.
  const Row chosen = *row;
  const std::string question = "Remove the device entry " + chosen.entry.name + " from the " + chosen.view.Name() +
                               "?\r\nApplications then cannot open the keylock by this name.";
  if (MessageBoxA(GetAncestor(p.page, GA_ROOT), question.c_str(), "Keylock Setup", MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  std::vector<std::string> said;
  RemoveDeviceEntry(chosen.view, chosen.entry.name, &said);
  // The list is read again whether or not the removal worked, so it shows what the registry now
  // holds.
  Refresh(p);
  SetStatus(p, JoinLines(said));
}

void TestLive(DevicesPage& p) {
  const Row* row = Selected(p);
  if (row == nullptr) return;
  // Lives on this stack frame. SendMessageA returns after the top-level window has handled the
  // message, so the handler must copy whatever it wants to keep.
  const LiveTarget target{row->view, row->entry.name, PollIntervalUsed(row->entry)};
  SendMessageA(GetAncestor(p.page, GA_ROOT), WM_SETUP_OPEN_LIVE, 0, reinterpret_cast<LPARAM>(&target));
}

}  // namespace

INT_PTR CALLBACK DevicesPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null before WM_INITDIALOG, after WM_DESTROY and when the allocation failed; the cases below
  // test for that before using the page.
  DevicesPage* p = reinterpret_cast<DevicesPage*>(GetWindowLongPtrA(page, DWLP_USER));
  if (FollowPageSize(p != nullptr ? &p->layout : nullptr, page, message, wParam, lParam)) return TRUE;
  switch (message) {
    case WM_INITDIALOG: {
      p = new (std::nothrow) DevicesPage;
      if (p == nullptr) return FALSE;
      // Stored before the list is filled, because filling and selecting send LVN_ITEMCHANGED back
      // to this procedure.
      SetWindowLongPtrA(page, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
      p->page = page;
      p->list = GetDlgItem(page, IDC_DEV_LIST);
      // These eight columns must stay in the order of the cells Refresh passes to AddRow.
      AddColumns(page, p->list,
                 {{"View", 30}, {"Device", 60}, {"ProgID", 80}, {"Resolves", 60}, {"Module", 120}, {"Poll period", 55},
                  {"Power reporting", 55}, {"Level", 30}});
      p->layout.Add(page, IDC_DEV_LIST, Layout::kGrowX | Layout::kGrowY);
      for (int id : {IDC_DEV_ADD, IDC_DEV_CHANGE, IDC_DEV_REMOVE, IDC_DEV_REFRESH, IDC_DEV_LIVE})
        p->layout.Add(page, id, Layout::kMoveX);
      p->layout.Add(page, IDC_DEV_STATUS, Layout::kMoveY | Layout::kGrowX);
      Refresh(*p);
      // FALSE tells the dialog manager not to set the focus to the page's first control.
      return FALSE;
    }
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
      if (p == nullptr || hdr->idFrom != IDC_DEV_LIST) break;
      if (hdr->code == LVN_ITEMCHANGED) UpdateButtons(*p);
      // Enter or a double click changes the entry; Delete removes it.
      if (hdr->code == LVN_ITEMACTIVATE) Edit(*p, Selected(*p));
      if (hdr->code == LVN_KEYDOWN && reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_DELETE) Remove(*p);
      return TRUE;
    }
    case WM_COMMAND:
      if (p == nullptr) break;
      switch (LOWORD(wParam)) {
        case IDC_DEV_ADD: Edit(*p, nullptr); return TRUE;
        // Enter in a dialog page arrives as IDOK and is treated as the Change button.
        case IDOK:
        case IDC_DEV_CHANGE:
          // Edit takes a null row as a request for a new entry, so without this test Change with
          // no selection would open the Add dialog.
          if (Selected(*p) != nullptr) Edit(*p, Selected(*p));
          return TRUE;
        case IDC_DEV_REMOVE: Remove(*p); return TRUE;
        case IDC_DEV_REFRESH:
          Refresh(*p);
          SetStatus(*p, "");
          return TRUE;
        case IDC_DEV_LIVE: TestLive(*p); return TRUE;
      }
      break;
    case WM_DESTROY:
      delete p;
      // The child controls are destroyed after this message and may still send notifications. With
      // the pointer cleared, those find no page instead of freed memory.
      SetWindowLongPtrA(page, DWLP_USER, 0);
      return TRUE;
  }
  return FALSE;
}
