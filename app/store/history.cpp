/*
 * Edits a scene and writes a sequence-numbered frame for the change, then rebuilds the scene later
 * by reading those frames back. Apply, undo and redo share one path: the operation changes the
 * scene, record logs it under a new number, and only then do the undo and redo lists take their
 * new shape. A failure on the way puts back what was already changed, so scene, log and lists stay
 * in step. At start, replay must run before the open that takes its outcome, because that outcome
 * says where to cut the log and which number to continue from.
 */
#include "app/store/history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "app/store/scene_codec.h"
#include "base/log/log.h"

namespace velumi::app::store {
namespace {

constexpr std::string_view kHistoryLog = "velumi_app::history";

// The context becomes the outer message and the scene error its cause; is_refused_apply compares
// that outer message, so the context must reach it unaltered.
Error scene_error(std::string_view context, const core::SceneError& error) {
  return Error(std::string(context)).caused_by(error.to_string());
}

// Takes back the members that a refused batch applied before the refused
// one, innermost first. Each applied member carries its recorded values, so
// its inverse restores exactly what it changed.
void roll_back_partial(core::Scene& scene, const core::Op& op, std::span<const std::size_t> path) {
  // path[0] is the index of the refused member, and the rest of the path leads into that member
  // when it is a batch itself. With path {2, 1}, member 0 of the inner batch is taken back first,
  // then outer members 1 and 0. The refused member itself was not applied, so it is not inverted.
  const auto* batch = op.get_if<core::Op::Batch>();
  if (batch == nullptr || path.empty() || path[0] >= batch->ops.size()) return;
  roll_back_partial(scene, batch->ops[path[0]], path.subspan(1));
  for (std::size_t k = path[0]; k-- > 0;) {
    core::Op inverse = batch->ops[k].inverse();
    if (auto undone = scene.apply(inverse, core::ApplyMode::restore); !undone) {
      log::error(kHistoryLog, "could not roll back a refused batch",
                 {{"error", undone.error().to_string()}});
      // The members before this one were applied to a scene without it, so their inverses are not
      // tried on a scene that still holds it.
      return;
    }
  }
}

// Reads the log through a buffer of 8192 bytes.
class LogReader {
 public:
  LogReader(FileIo& io, int fd) : io_(io), fd_(fd) {}

  // Fills as much of `out` as the file holds; the count read, or the errno.
  std::expected<std::size_t, int> read(std::span<std::uint8_t> out) {
    // A count below out.size() means the file ended; callers rely on this to tell a cut frame from
    // a whole one.
    std::size_t done = 0;
    while (done < out.size()) {
      if (begin_ == end_) {
        const ssize_t n = io_.read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno);
        }
        if (n == 0) break;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      // One refill can serve several calls: after a 4-byte length is taken from a full buffer, the
      // next 8188 bytes come from memory.
      const std::size_t take = std::min(out.size() - done, end_ - begin_);
      std::memcpy(out.data() + done, buffer_.data() + begin_, take);
      begin_ += take;
      done += take;
    }
    return done;
  }

 private:
  FileIo& io_;
  int fd_;
  // Only the bytes from begin_ up to end_ hold file data; equal values mean the buffer is used up.
  std::array<std::uint8_t, 8192> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

std::expected<void, core::SceneError> apply_whole(core::Scene& scene, core::Op& op, core::ApplyMode mode) {
  // The operation is passed as mutable because applying it fills in the values its inverse needs;
  // the rollback below reads them from the same object.
  auto applied = scene.apply(op, mode);
  if (!applied && !applied.error().batch_path.empty())
    roll_back_partial(scene, op, applied.error().batch_path);
  return applied;
}

Result<History> History::open(const std::filesystem::path& log_path, std::uint64_t seq, FileIo& io) {
  return History(VELUMI_TRY_VALUE(HistoryLog::open(log_path, io)), seq);
}

Result<History> History::open(const std::filesystem::path& log_path, const ReplayOutcome& replayed,
                              FileIo& io) {
  HistoryLog log = VELUMI_TRY_VALUE(HistoryLog::open(log_path, io));
  // Replay stops at the first bad frame, so frames appended behind a damaged tail would never be
  // reached. The cut therefore comes before the History exists and can append.
  if (log.size() > replayed.good_length) {
    log::warn(kHistoryLog, "cutting damaged tail off history log",
              {{"path", log_path.string()}, {"length", log.size()}, {"kept", replayed.good_length}});
    VELUMI_TRY(log.cut_to(replayed.good_length));
  }
  return History(std::move(log), replayed.seq);
}

Result<ReplayOutcome> History::replay(const std::filesystem::path& log_path, std::uint64_t seq,
                                      core::Scene& scene, FileIo& io) {
  ReplayOutcome outcome{seq, 0, false};
  struct stat info;
  if (::stat(log_path.c_str(), &info) != 0) return outcome;

  const int fd = io.open(log_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return fail(Error("open history log {}", log_path.string())
                    .caused_by(Error::from_errno("open", errno)));
  // Closes the descriptor on each return below, errors included.
  struct Closer {
    FileIo& io;
    int fd;
    ~Closer() { io.close(fd); }
  } closer{io, fd};
  const off_t file_size = io.size(fd);
  LogReader reader(io, fd);
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> body;

  while (true) {
    std::array<std::uint8_t, 4> length_bytes;
    auto got = reader.read(length_bytes);
    if (!got) return fail(Error("read log frame length").caused_by(Error::from_errno("read", got.error())));
    if (*got < 4) {
      // The end: a clean one, or 1 to 3 bytes of a length cut short.
      outcome.damaged_tail = *got > 0;
      break;
    }
    // Little-endian: the bytes 44, 1, 0, 0 give 44 + 256 = 300.
    const std::uint32_t length = std::uint32_t{length_bytes[0]} | std::uint32_t{length_bytes[1]} << 8 |
                                 std::uint32_t{length_bytes[2]} << 16 | std::uint32_t{length_bytes[3]} << 24;
    // Never allocate more than the file can still hold: a damaged length
    // must not cost gigabytes before the end of the file shows it.
    const std::uint64_t left = file_size >= 0 && static_cast<std::uint64_t>(file_size) >= offset + 4
                                   ? static_cast<std::uint64_t>(file_size) - offset - 4
                                   : 0;
    // If the length says 1000 and 10 bytes are left, the body gets 10 bytes, the read returns 10,
    // and the comparison with 1000 below reports the truncation.
    body.resize(std::min<std::uint64_t>(length, left));
    got = reader.read(body);
    if (!got) return fail(Error("read log frame body").caused_by(Error::from_errno("read", got.error())));
    if (*got < length) {
      log::warn(kHistoryLog, "truncated trailing frame in history log; discarding",
                {{"path", log_path.string()}, {"expected_len", length}});
      outcome.damaged_tail = true;
      break;
    }
    auto frame = decode_log_frame(body);
    if (!frame) {
      log::warn(kHistoryLog, "undecodable frame in history log; stopping replay",
                {{"path", log_path.string()}, {"error", frame.error().to_string()}});
      outcome.damaged_tail = true;
      break;
    }
    // Frames the snapshot already holds are decoded but not applied, and still count towards
    // good_length. Starting from 7, frames 6 and 7 are passed over and 8 is applied; gaps in the
    // numbers do no harm. If a frame is refused, the earlier ones stay applied to the scene.
    if (frame->seq > outcome.seq) {
      // Frames were applied once: what they bring back is never refused.
      if (auto applied = scene.apply(frame->op, core::ApplyMode::restore); !applied)
        return fail(scene_error("replay op", applied.error()));
      outcome.seq = frame->seq;
    }
    offset += 4 + length;
    outcome.good_length = offset;
  }
  return outcome;
}

// The operation must already be in the scene and carry its recorded values, since a failed append
// is answered by applying its inverse.
Result<void> History::record(core::Scene& scene, const core::Op& applied) {
  ++seq_;  // taken even when the frame fails: the numbers then have a gap
  auto appended = log_.append(seq_, applied);
  if (appended) return {};
  core::Op inverse = applied.inverse();
  if (auto restored = scene.apply(inverse, core::ApplyMode::restore); !restored) {
    log::error(kHistoryLog, "could not take back a change whose frame failed",
               {{"seq", seq_}, {"error", restored.error().to_string()}});
  }
  return appended;
}

Result<std::uint64_t> History::apply(core::Scene& scene, core::Op op, StepJoin join) {
  if (auto applied = apply_whole(scene, op); !applied)
    return fail(scene_error(kApplyRefused, applied.error()));
  VELUMI_TRY(record(scene, op));
  keep_for_undo(scene, Entry{std::move(op), seq_, seq_}, join);
  while (undo_.size() > kMaxUndo) undo_.pop_front();
  // Reached only once the change is applied and logged, so a refused or unlogged edit leaves redo
  // available.
  redo_.clear();
  return seq_;
}

void History::keep_for_undo(const core::Scene& scene, Entry entry, StepJoin join) {
  if (join.kind == StepJoin::Kind::previous && !undo_.empty()) entry.step = undo_.back().step;
  if (join.kind != StepJoin::Kind::edit) {
    undo_.push_back(std::move(entry));
    return;
  }
  // An entry keeps the epoch of its first apply through undo and redo, so an edit that was undone
  // and redone is still found here.
  const auto edit = std::ranges::find(undo_, join.edit_epoch, &Entry::seq);
  if (edit == undo_.end()) {  // undone, dropped, or never an entry: on its own
    undo_.push_back(std::move(entry));
    return;
  }
  const std::uint64_t step = edit->step;
  // The entries of a step lie together: the place is right after its last.
  auto above = std::find_if(edit, undo_.end(), [&](const Entry& e) { return e.step != step; });
  // With steps 5, 5, 8 in the list and a join to edit 5, first is 2; an independent entry goes in
  // at index 2, giving 5, 5, 5, 8. With nothing above the step there is nothing to be independent
  // of, and the check is skipped.
  const auto first = static_cast<std::size_t>(above - undo_.begin());
  if (above == undo_.end() || independent_of_entries_from(scene, first, entry.op)) {
    entry.step = step;
    undo_.insert(undo_.begin() + static_cast<std::ptrdiff_t>(first), std::move(entry));
    return;
  }
  undo_.push_back(std::move(entry));
}

// Expects op to be the newest change in the scene and not yet in undo_. All trials run on copies,
// so the caller's scene stays untouched.
bool History::independent_of_entries_from(const core::Scene& scene, std::size_t first, const core::Op& op) const {
  const auto take_back = [](core::Scene& on, const core::Op& applied) {
    core::Op inverse = applied.inverse();
    return apply_whole(on, inverse, core::ApplyMode::restore).has_value();
  };
  const auto take_back_entries = [&](core::Scene& on) {
    for (std::size_t i = undo_.size(); i-- > first;)
      if (!take_back(on, undo_[i].op)) return false;
    return true;
  };
  core::Scene in_order = scene;
  if (!take_back(in_order, op) || !take_back_entries(in_order)) return false;
  core::Scene moved = scene;
  if (!take_back_entries(moved) || !take_back(moved, op) || moved != in_order) return false;
  // Applying needs a mutable operation, so copies are used here and in the loop, and the stored
  // entries keep their recorded values.
  core::Op again = op;
  if (!apply_whole(moved, again, core::ApplyMode::restore)) return false;
  for (std::size_t i = first; i < undo_.size(); ++i) {
    core::Op entry = undo_[i].op;
    if (!apply_whole(moved, entry, core::ApplyMode::restore)) return false;
  }
  return moved == scene;
}

Result<std::optional<HistoryStep>> History::undo(core::Scene& scene) {
  if (undo_.empty()) return std::nullopt;
  Entry entry = std::move(undo_.back());
  undo_.pop_back();
  core::Op inverse = entry.op.inverse();
  if (auto applied = apply_whole(scene, inverse, core::ApplyMode::restore); !applied) {
    undo_.push_back(std::move(entry));  // the scene is unchanged: it stays undoable
    return fail(scene_error("apply inverse op", applied.error()));
  }
  // The inverse is logged as a change of its own, so an undo raises the epoch too.
  if (auto recorded = record(scene, inverse); !recorded) {
    undo_.push_back(std::move(entry));  // the scene is as before the undo
    return std::unexpected(recorded.error());
  }
  redo_.push_back(std::move(entry));
  return HistoryStep{seq_, std::move(inverse)};
}

Result<std::optional<HistoryStep>> History::redo(core::Scene& scene) {
  if (redo_.empty()) return std::nullopt;
  Entry entry = std::move(redo_.back());
  redo_.pop_back();
  // Applied in place, so the entry that returns to the undo list is the very object this apply
  // worked on.
  if (auto applied = apply_whole(scene, entry.op, core::ApplyMode::restore); !applied) {
    redo_.push_back(std::move(entry));
    return fail(scene_error("re-apply op", applied.error()));
  }
  if (auto recorded = record(scene, entry.op); !recorded) {
    redo_.push_back(std::move(entry));
    return std::unexpected(recorded.error());
  }
  // Copied because the operation is needed twice: in the undo list and in the returned step.
  core::Op op = entry.op;
  undo_.push_back(std::move(entry));
  while (undo_.size() > kMaxUndo) undo_.pop_front();
  return HistoryStep{seq_, std::move(op)};
}

Result<std::optional<HistoryStep>> History::undo_step(core::Scene& scene) {
  std::optional<HistoryStep> last;
  if (undo_.empty()) return last;
  // Read before the loop, as each undo removes the top entry. With steps 5, 5, 8 the first call
  // takes back one entry and the second call two.
  const std::uint64_t step = undo_.back().step;
  while (!undo_.empty() && undo_.back().step == step) last = VELUMI_TRY_VALUE(undo(scene));
  return last;
}

Result<std::optional<HistoryStep>> History::redo_step(core::Scene& scene) {
  std::optional<HistoryStep> last;
  if (redo_.empty()) return last;
  // Undo pushed the step's entries newest first, so its oldest entry is now at the back and is
  // redone first.
  const std::uint64_t step = redo_.back().step;
  while (!redo_.empty() && redo_.back().step == step) last = VELUMI_TRY_VALUE(redo(scene));
  return last;
}

Result<bool> History::truncate_log_after_snapshot(std::uint64_t snapshot_seq) {
  // seq_ is not reset when the log is emptied, so later frames are numbered above the snapshot and
  // replay applies them.
  if (seq_ != snapshot_seq) return false;
  VELUMI_TRY(log_.truncate());
  return true;
}

}  // namespace velumi::app::store
