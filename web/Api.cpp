// The module's C interface for the page: one session per link, bytes in and out
// through the module's memory, the outputs as one JSON text.
#include <emscripten.h>

#include <cstdlib>
#include <string>

#include "LockBits.h"
#include "PageSession.h"

using tarvex::ImageKind;
using tarvex::web::PageSession;
using tarvex::web::Protocol;

namespace {
ImageKind Kind(int kind) { return kind == 0 ? ImageKind::Flash : ImageKind::Eeprom; }
}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE PageSession* tv_create() { return new PageSession(); }
EMSCRIPTEN_KEEPALIVE void tv_destroy(PageSession* s) { delete s; }

// Room in the module's memory for the page to copy bytes into.
EMSCRIPTEN_KEEPALIVE uint8_t* tv_alloc(int bytes) { return static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1)); }
EMSCRIPTEN_KEEPALIVE void tv_free(void* p) { std::free(p); }

EMSCRIPTEN_KEEPALIVE void tv_set_file(PageSession* s, int kind, const char* name, const uint8_t* bytes, int count) {
  s->SetFile(Kind(kind), name, bytes, static_cast<size_t>(count));
}
EMSCRIPTEN_KEEPALIVE void tv_clear_file(PageSession* s, int kind) { s->ClearFile(Kind(kind)); }
EMSCRIPTEN_KEEPALIVE void tv_set_options(PageSession* s, int flash, int eeprom, int lock, int app, int boot) {
  s->SetOptions(flash != 0, eeprom != 0, lock != 0, app, boot);
}

EMSCRIPTEN_KEEPALIVE void tv_open(PageSession* s, int protocol, int baud) {
  s->Open(static_cast<Protocol>(protocol), static_cast<uint32_t>(baud));
}
EMSCRIPTEN_KEEPALIVE void tv_close(PageSession* s, const char* why) { s->Close(why); }
EMSCRIPTEN_KEEPALIVE void tv_receive(PageSession* s, const uint8_t* bytes, int count) {
  s->Receive(bytes, static_cast<size_t>(count));
}
EMSCRIPTEN_KEEPALIVE void tv_timer(PageSession* s) { s->OnTimer(); }
EMSCRIPTEN_KEEPALIVE int tv_next_timer_ms(PageSession* s) { return s->NextTimerMs(); }
EMSCRIPTEN_KEEPALIVE void tv_reset_done(PageSession* s, int pulsed) { s->ResetDone(pulsed != 0); }
EMSCRIPTEN_KEEPALIVE void tv_next_board(PageSession* s) { s->NextBoard(); }

EMSCRIPTEN_KEEPALIVE const char* tv_phase(PageSession* s) { return tarvex::web::PhaseName(s->CurrentPhase()); }

// The oldest answer to write: its length (0: none) and its bytes; pop it once taken.
EMSCRIPTEN_KEEPALIVE int tv_write_length(PageSession* s) {
  const auto* w = s->Port().NextWrite();
  return w == nullptr ? 0 : static_cast<int>(w->size());
}
EMSCRIPTEN_KEEPALIVE const uint8_t* tv_write_data(PageSession* s) {
  const auto* w = s->Port().NextWrite();
  return w == nullptr ? nullptr : w->data();
}
EMSCRIPTEN_KEEPALIVE void tv_pop_write(PageSession* s) {
  if (s->Port().NextWrite() != nullptr) s->Port().PopWrite();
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
EMSCRIPTEN_KEEPALIVE const char* tv_view(PageSession* s) {
  static std::string view;
  view = s->TakeView();
  return view.c_str();
}
}
