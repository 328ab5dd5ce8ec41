// Memory protection: oom_protect, oom_restore.
#pragma once

/// Asks the system to spare the calling process when memory runs short: its
/// oom_score_adj becomes -1000, the value it had being remembered. Lowering
/// the value needs CAP_SYS_RESOURCE; without it nothing changes. Failures
/// are ignored.
void oom_protect();

/// In a child of a process that called oom_protect: puts the remembered
/// oom_score_adj back, so that what the child runs is not spared as well.
/// Does nothing when oom_protect changed nothing.
void oom_restore();
