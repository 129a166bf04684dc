// The module's C interface for the page: one link and its session, bytes in and
// out through the module's memory, the outputs as one JSON text.
#include <emscripten.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "LockBits.h"
#include "PageLink.h"
#include "Protocols.h"
#include "Session.h"

using tarvex::ImageKind;
using tarvex::Protocol;
using tarvex::web::PageLink;

namespace {
ImageKind Kind(int kind) { return kind == 0 ? ImageKind::Flash : ImageKind::Eeprom; }
// The page's list holds the table's protocols by their number; anything else is ours.
Protocol ProtocolOf(int protocol) {
  for (const tarvex::ProtocolRow& row : tarvex::Protocols()) {
    if (static_cast<int>(row.protocol) == protocol) return row.protocol;
  }
  return Protocol::Tarvex;
}
std::string protocolList;
uint32_t pulseMs = 0;
std::optional<tarvex::BootloaderProbe> probe;
}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE PageLink* tv_create() { return new PageLink(); }
EMSCRIPTEN_KEEPALIVE void tv_destroy(PageLink* s) { delete s; }

// Room in the module's memory for the page to copy bytes into.
EMSCRIPTEN_KEEPALIVE uint8_t* tv_alloc(int bytes) { return static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1)); }
EMSCRIPTEN_KEEPALIVE void tv_free(void* p) { std::free(p); }

// 1: the file can be used; 0: it cannot (the status line says why).
EMSCRIPTEN_KEEPALIVE int tv_set_file(PageLink* s, int kind, const char* name, const uint8_t* bytes, int count) {
  return s->SetFile(Kind(kind), name, bytes, static_cast<size_t>(count)) ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE void tv_failed(PageLink* s, const char* text) { s->Failed(text); }
EMSCRIPTEN_KEEPALIVE void tv_clear_file(PageLink* s, int kind) { s->ClearFile(Kind(kind)); }
EMSCRIPTEN_KEEPALIVE void tv_set_options(PageLink* s, int flash, int eeprom, int lock, int app, int boot) {
  s->SetOptions(flash != 0, eeprom != 0, lock != 0, app, boot);
}

EMSCRIPTEN_KEEPALIVE void tv_open(PageLink* s, int protocol, int baud, const char* name) {
  s->Open(ProtocolOf(protocol), static_cast<uint32_t>(baud), name);
}
EMSCRIPTEN_KEEPALIVE void tv_close(PageLink* s, const char* why) { s->Close(why); }
EMSCRIPTEN_KEEPALIVE void tv_receive(PageLink* s, const uint8_t* bytes, int count) {
  s->Receive(bytes, static_cast<size_t>(count));
}
EMSCRIPTEN_KEEPALIVE void tv_timer(PageLink* s) { s->OnTimer(); }
EMSCRIPTEN_KEEPALIVE int tv_next_timer_ms(PageLink* s) { return s->NextTimerMs(); }
// The reset pulse asked for: -1 none, 0 DTR, 1 RTS; its length from tv_pulse_ms.
EMSCRIPTEN_KEEPALIVE int tv_take_pulse(PageLink* s) {
  const auto line = s->TakePulse(pulseMs);
  return !line ? -1 : *line == tarvex::ResetLine::Dtr ? 0 : 1;
}
EMSCRIPTEN_KEEPALIVE int tv_pulse_ms() { return static_cast<int>(pulseMs); }
EMSCRIPTEN_KEEPALIVE void tv_pulse_done(PageLink* s, int pulsed, const char* why) { s->PulseDone(pulsed != 0, why); }
// Auto's next rate: the port is to be closed and opened again at it (0: nothing asked).
EMSCRIPTEN_KEEPALIVE int tv_take_reopen(PageLink* s) { return static_cast<int>(s->TakeReopen()); }
EMSCRIPTEN_KEEPALIVE void tv_reopened(PageLink* s, int opened, const char* why) { s->ReopenDone(opened != 0, why); }
EMSCRIPTEN_KEEPALIVE void tv_next_board(PageLink* s) { s->NextBoard(); }

// The 1200-baud touch of a USB board (AVR109): whether the protocol needs it, its
// probe that asks whether the bootloader answers already (its bytes, then each byte
// of the answer: 1 once it is whole), and what the page says of the touch.
EMSCRIPTEN_KEEPALIVE int tv_needs_touch(int protocol) { return RowOf(ProtocolOf(protocol)).touchStarted ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int tv_probe_begin(int protocol) {
  probe = tarvex::ProbeFor(ProtocolOf(protocol));
  return static_cast<int>(probe->request.size());
}
EMSCRIPTEN_KEEPALIVE const uint8_t* tv_probe_bytes() { return probe->request.data(); }
EMSCRIPTEN_KEEPALIVE int tv_probe_take(int byte) { return probe && probe->answered(static_cast<uint8_t>(byte)) ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE void tv_touched(PageLink* s, const char* name, const char* why) { s->Touched(name, why); }
EMSCRIPTEN_KEEPALIVE void tv_followed(PageLink* s, const char* touched, const char* found, int sameName) {
  s->Followed(touched, found, sameName != 0);
}
EMSCRIPTEN_KEEPALIVE void tv_no_bootloader(PageLink* s, const char* name, int waitedMs) {
  s->NoBootloaderPort(name, static_cast<uint32_t>(waitedMs));
}
EMSCRIPTEN_KEEPALIVE void tv_sketch_back(PageLink* s, const char* name) { s->SketchBack(name); }

// What the session wrote in this turn: its length (0: none) and its bytes; pop it once taken.
EMSCRIPTEN_KEEPALIVE int tv_write_length(PageLink* s) { return static_cast<int>(s->Port().Written().size()); }
EMSCRIPTEN_KEEPALIVE const uint8_t* tv_write_data(PageLink* s) { return s->Port().Written().data(); }
EMSCRIPTEN_KEEPALIVE void tv_pop_write(PageLink* s) { s->Port().TakeWritten(); }

// The protocols the page's list offers, from the one table: [{"value":0,"label":"Tarvex"},...].
EMSCRIPTEN_KEEPALIVE const char* tv_protocols() {
  if (protocolList.empty()) {
    for (const tarvex::ProtocolRow& row : tarvex::Protocols()) {
      protocolList += protocolList.empty() ? "[" : ",";
      protocolList += "{\"value\":" + std::to_string(static_cast<int>(row.protocol)) + ",\"label\":\"" +
                      std::string(row.label) + "\"}";
    }
    protocolList += "]";
  }
  return protocolList.c_str();
}

// The lock-bit modes as the window names them: {"application":[...],"bootLoader":[...]}.
EMSCRIPTEN_KEEPALIVE const char* tv_lock_items() {
  static std::string text;
  if (text.empty()) {
    const auto list = [](const auto& items) {
      std::string out = "[";
      for (size_t k = 0; k < items.size(); ++k) out += (k ? ",\"" : "\"") + std::string(items[k]) + "\"";
      return out + "]";
    };
    text = "{\"application\":" + list(tarvex::kApplicationLockItems) +
           ",\"bootLoader\":" + list(tarvex::kBootLoaderLockItems) + "}";
  }
  return text.c_str();
}

// What changed since the last call; the text stays valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* tv_view(PageLink* s) {
  static std::string view;
  view = s->TakeView();
  return view.c_str();
}
}
