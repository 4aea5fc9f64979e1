/*
 * Chains the job's halves: without a rename file, no pictures are restored.
 */
#include "job/restore_job.h"

#include "job/pictures.h"
#include "job/rename_map.h"

namespace pelorim {

void run_restore_job(ModuleState& state) {
  if (read_rename_map(state)) restore_pictures(state);
}

}  // namespace pelorim
