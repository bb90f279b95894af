// src/cholmod/workspace.cpp: per-thread CHOLMOD workspace.
#include "cholmod/workspace.h"

#include "cholmod/pattern.h"
#include "cholmod/settings.h"

namespace quorlan {
namespace {

// CHOLMOD reports through Common->status; the module builds its own messages.
void ignore_cholmod_error(int, const char*, int, const char*) {}

// cholmod_start fills the Common with defaults, so the settings have to follow it. With final_ll
// set, factorizations end as LL', which is why the update paths need a separate LDL' form.
void start(CholWorkspace& ws) {
  cholmod_start(&ws.common);
  ws.common.print = 0;
  ws.common.error_handler = ignore_cholmod_error;
  ws.common.final_ll = 1;
  ws.started = true;
}

}  // namespace

CholWorkspace::~CholWorkspace() {
  // A thread that used only the pattern fast path never started its Common, so there is nothing to
  // finish.
  if (!started) return;
  // The handles are freed through the Common and so must go before cholmod_finish.
  if (solve_x) cholmod_free_dense(&solve_x, &common);
  if (solve_y) cholmod_free_dense(&solve_y, &common);
  if (solve_e) cholmod_free_dense(&solve_e, &common);
  cholmod_finish(&common);
}

CholWorkspace& chol_thread_workspace() {
  thread_local CholWorkspace workspace;
  return workspace;
}

CholWorkspace& chol_workspace() {
  CholWorkspace& ws = chol_thread_workspace();
  if (!ws.started) start(ws);
  return ws;
}

// The setting is process-wide and can change between calls, so callers reapply it before they use
// the Common.
void apply_supernodal_setting(CholWorkspace& ws) {
  ws.common.supernodal = supernodal_setting.load();
}

void apply_thread_count(CholWorkspace& ws, int threads) {
#if defined(CHOLMOD_MAIN_VERSION) && CHOLMOD_MAIN_VERSION >= 5
  ws.common.nthreads_max = threads;
#else
  (void)ws;
  (void)threads;
#endif
}

void free_factor_anywhere(cholmod_factor* factor) {
  if (!factor) return;
  cholmod_common temporary;
  cholmod_start(&temporary);
  cholmod_free_factor(&factor, &temporary);
  cholmod_finish(&temporary);
}

}  // namespace quorlan
