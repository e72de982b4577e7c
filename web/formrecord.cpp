/*
 * Copies form fields into a fresh record as they were sent, without checking them.
 */
#include "web/formrecord.h"

namespace hg {

Params recordFromForm(const http::Request& r, NotifyBoxes boxes) {
  Params p;
  p.Kind = r.formValue("kind");
  p.Host = r.formValue("host");
  p.Key = r.formValue("key");
  p.Pak = r.formValue("pak");
  p.Waki = r.formValue("waki");
  p.NodeId = r.formValue("nodeid");
  p.Rune = r.formValue("rune");
  p.Npub = r.formValue("npub");
  // Browsers send nothing for an unticked box, so a missing field reads as false.
  if (boxes == NotifyBoxes::Read) {
    p.NotifyZaps = r.formValue("notifyzaps") == "on";
    p.NotifyZapComment = r.formValue("notifycomments") == "on";
    p.NotifyNonZap = r.formValue("notifynonzaps") == "on";
  }
  return p;
}

}  // namespace hg
