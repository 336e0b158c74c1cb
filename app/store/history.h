#pragma once
// Every change to an open project's scene goes through its `History`: the
// operation is applied to the scene, given the next sequence number (the
// project's epoch), appended to "history.log" and synced, and kept for undo.
// Undo applies and logs the inverse; redo applies and logs the operation
// again. The log is thus a forward record of every change; replaying it over
// the snapshot reproduces the scene.
//
// The owner (the project) serialises every call under its history lock and
// holds the scene's write lock around apply, undo and redo.
//
// A change whose frame cannot be written is taken back: the scene is restored
// and the lists are left as they were, so memory never holds an edit that a
// restart would lose (and that later frames could depend on). Likewise a
// batch refused halfway is rolled back to the scene it met.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/store/history_log.h"
#include "base/error/error.h"
#include "base/fs/file_io.h"
#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app::store {

inline constexpr std::size_t kMaxUndo = 500;

// What a replay of the log reached.
struct ReplayOutcome {
  // The sequence number of the last frame applied, or the one replay started
  // from when none was.
  std::uint64_t seq = 0;
  // Where the last readable frame ends; bytes beyond it are a damaged tail.
  std::uint64_t good_length = 0;
  bool damaged_tail = false;
};

// An undo or redo that took place: the new epoch and the operation applied.
struct HistoryStep {
  std::uint64_t seq = 0;
  core::Op op;
};

// Which step of `undo_step` and `redo_step` an applied change belongs to:
// a step of its own, the step of the entry below it, or the step of the
// entry whose epoch it names (the render that an edit set off, however many
// other changes came between the edit and the render's end).
struct StepJoin {
  enum class Kind : std::uint8_t { own, previous, edit };
  Kind kind = Kind::own;
  std::uint64_t edit_epoch = 0;  // for `edit`: the epoch the edit was given

  static const StepJoin own_step;
  static const StepJoin previous_step;
  static constexpr StepJoin edit_step(std::uint64_t epoch) { return StepJoin{Kind::edit, epoch}; }

  bool operator==(const StepJoin&) const = default;
};
inline constexpr StepJoin StepJoin::own_step{};
inline constexpr StepJoin StepJoin::previous_step{StepJoin::Kind::previous, 0};

class History {
 public:
  // Opens the log at `log_path` for appending (creating it) with empty undo
  // and redo lists and the epoch `seq`. Fails with "open history log {path}".
  static Result<History> open(const std::filesystem::path& log_path, std::uint64_t seq,
                              FileIo& io = system_file_io());
  // As `open` with the outcome of `replay`; a damaged tail is cut off first,
  // so the frames appended from now on stay readable.
  static Result<History> open(const std::filesystem::path& log_path, const ReplayOutcome& replayed,
                              FileIo& io = system_file_io());

  // Applies, in file order, every frame of the log newer than `seq` to
  // `scene`. Stops quietly at a cut length (1 to 3 trailing bytes), with a
  // warning at a truncated or undecodable frame. Never writes. Fails with
  // "open history log {path}", "read log frame length", "read log frame
  // body" or "replay op" (over the scene error).
  static Result<ReplayOutcome> replay(const std::filesystem::path& log_path, std::uint64_t seq,
                                      core::Scene& scene, FileIo& io = system_file_io());

  // Applies `op`, logs it, keeps it for undo, empties redo; the new epoch.
  // Fails with "apply op to scene" over the scene error (nothing changed).
  // A change that joins an edit's step when other steps came after it is
  // kept for undo right above that step, so that undoing the later steps
  // leaves it and undoing the edit takes it back. It goes there only when
  // it is independent of those later entries (taking them back before it
  // or after it reaches the same scene); otherwise, or when the edit is no
  // longer undoable, it is a step of its own.
  Result<std::uint64_t> apply(core::Scene& scene, core::Op op, StepJoin join = StepJoin::own_step);
  // Nothing when there is nothing to undo; otherwise the new epoch and the
  // inverse that was applied. Fails with "apply inverse op".
  Result<std::optional<HistoryStep>> undo(core::Scene& scene);
  // Nothing when there is nothing to redo; otherwise the new epoch and the
  // operation applied again. Fails with "re-apply op".
  Result<std::optional<HistoryStep>> redo(core::Scene& scene);

  // One step of the user: undo takes back the entries on top that joined
  // the step below them and then the entry they joined; redo brings back
  // the newest undone entry and then the entries that joined it. Each entry
  // is its own logged change with its own epoch; the last one is returned.
  // A failure midway leaves the entries done so far done.
  Result<std::optional<HistoryStep>> undo_step(core::Scene& scene);
  Result<std::optional<HistoryStep>> redo_step(core::Scene& scene);

  // The last step of a compaction whose snapshot holds epoch `snapshot_seq`:
  // empties the log when no frame was appended since (true). Otherwise the
  // log keeps its frames, which the snapshot partly holds and replay skips,
  // and the next compaction empties it (false).
  Result<bool> truncate_log_after_snapshot(std::uint64_t snapshot_seq);

  std::uint64_t seq() const { return seq_; }
  std::size_t undo_size() const { return undo_.size(); }
  std::size_t redo_size() const { return redo_.size(); }
  const HistoryLog& log() const { return log_; }

 private:
  History(HistoryLog log, std::uint64_t seq) : log_(std::move(log)), seq_(seq) {}

  // Takes the next epoch and logs `applied`; on failure takes the change
  // back out of the scene.
  Result<void> record(core::Scene& scene, const core::Op& applied);

  struct Entry {
    core::Op op;
    std::uint64_t seq = 0;   // the epoch its apply was given
    std::uint64_t step = 0;  // the epoch of its step's first entry
  };

  // Where in the undo list `entry` (just applied, with the new epoch)
  // goes for `join`, its step set.
  void keep_for_undo(const core::Scene& scene, Entry entry, StepJoin join);
  // Whether `op`, applied after every entry from `first` on, can be taken
  // back below them instead: on copies of `scene`, undoing it and them in
  // either order applies cleanly and reaches the same scene, and redoing
  // it before them brings `scene` back.
  bool independent_of_entries_from(const core::Scene& scene, std::size_t first, const core::Op& op) const;

  HistoryLog log_;
  std::deque<Entry> undo_;  // oldest at the front
  std::vector<Entry> redo_;  // newest at the back
  std::uint64_t seq_ = 0;
};

// The outer message of an apply that the scene refused: the operation does
// not fit the scene (a page or node that is not there, a position past the
// end, ...), which is its sender's mistake and changed nothing.
inline constexpr std::string_view kApplyRefused = "apply op to scene";
inline bool is_refused_apply(const Error& error) { return error.message() == kApplyRefused; }

// Applies `op` to `scene`; when a batch is refused halfway, the members it
// applied are taken back, so a refusal never leaves a partial change.
std::expected<void, core::SceneError> apply_whole(core::Scene& scene, core::Op& op,
                                                  core::ApplyMode mode = core::ApplyMode::fresh);

}  // namespace velumi::app::store
