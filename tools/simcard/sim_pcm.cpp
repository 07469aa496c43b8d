#include "tools/simcard/sim_pcm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "tools/simcard/sim_pattern.h"

namespace ostrel_sim {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr unsigned kMinRate = 8000;
constexpr unsigned kMaxRate = 48000;

SimPcm *Of(snd_pcm_ioplug_t *io) { return static_cast<SimPcm *>(io->private_data); }

int CbStart(snd_pcm_ioplug_t *io) { return Of(io)->Start(); }
int CbStop(snd_pcm_ioplug_t *io) { return Of(io)->Stop(); }
int CbPrepare(snd_pcm_ioplug_t *io) { return Of(io)->Prepare(); }
int CbDrain(snd_pcm_ioplug_t *io) { return Of(io)->Drain(); }
snd_pcm_sframes_t CbPointer(snd_pcm_ioplug_t *io) { return Of(io)->Pointer(); }
snd_pcm_sframes_t CbTransfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                             snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  return Of(io)->Transfer(areas, offset, size);
}
int CbHwParams(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) { return Of(io)->HwParams(); }
int CbSwParams(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) { return Of(io)->SwParams(params); }
int CbPollRevents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int, unsigned short *revents) {
  return Of(io)->PollRevents(revents);
}
int CbDelay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delay) { return Of(io)->Delay(delay); }
int CbResume(snd_pcm_ioplug_t *io) { return Of(io)->Resume(); }
int CbClose(snd_pcm_ioplug_t *io) {
  delete Of(io);
  return 0;
}

snd_pcm_ioplug_callback_t MakeCallbacks(bool can_resume) {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = CbStart;
  cb.stop = CbStop;
  cb.pointer = CbPointer;
  cb.transfer = CbTransfer;
  cb.close = CbClose;
  cb.hw_params = CbHwParams;
  cb.sw_params = CbSwParams;
  cb.prepare = CbPrepare;
  cb.drain = CbDrain;
  cb.poll_revents = CbPollRevents;
  cb.delay = CbDelay;
  // Without a resume callback libasound reports the card as one that cannot resume.
  if (can_resume) cb.resume = CbResume;
  return cb;
}
const snd_pcm_ioplug_callback_t kCallbacks = MakeCallbacks(true);
const snd_pcm_ioplug_callback_t kColdCallbacks = MakeCallbacks(false);

bool Has(const SimOptions &options, FaultKind kind) {
  for (const Fault &fault : options.faults) {
    if (fault.kind == kind) return true;
  }
  return false;
}

bool HitsHandles(FaultKind kind) {
  return kind == FaultKind::kVanish || kind == FaultKind::kSuspend || kind == FaultKind::kColdSuspend;
}

ClockPlan PlanOf(const SimOptions &options, int64_t origin) {
  ClockPlan plan;
  plan.ppm = options.ppm;
  for (const Fault &fault : options.faults) {
    if (fault.kind == FaultKind::kRate) plan.steps.push_back({FaultStart(fault, origin), fault.ppm});
    if (fault.kind == FaultKind::kStall) plan.stalls.push_back({FaultStart(fault, origin), FaultEnd(fault, origin)});
  }
  return plan;
}

int16_t *SampleAt(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t frame) {
  return reinterpret_cast<int16_t *>(static_cast<char *>(area.addr) + (area.first + area.step * frame) / 8);
}

bool WriteAll(int fd, const void *data, size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::vector<int16_t> *out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out->assign(static_cast<size_t>(st.st_size) / sizeof(int16_t), 0);
    const size_t want = out->size() * sizeof(int16_t);
    ok = want == 0 || pread(fd, out->data(), want, 0) == static_cast<ssize_t>(want);
  }
  close(fd);
  return ok;
}

std::string InDir(const char *dir, const std::string &file) { return std::string(dir) + "/" + file; }

void SleepUntil(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

int SimPcm::Create(const SimOptions &options, const char *name, snd_pcm_stream_t stream, int mode,
                   snd_pcm_t **pcmp) {
  std::unique_ptr<SimPcm> sim(new (std::nothrow) SimPcm(options, stream));
  if (!sim) return -ENOMEM;
  int err = sim->OpenResources(getenv("OSTREL_SIM_DIR"));
  if (err < 0) return err;
  err = snd_pcm_ioplug_create(&sim->io_, name, stream, mode);
  if (err < 0) return err;
  // libasound tracks later snd_pcm_nonblock calls here but not the open mode.
  sim->io_.nonblock = (mode & SND_PCM_NONBLOCK) != 0;
  SimPcm *owned = sim.release();  // from here on the handle's close deletes it
  err = owned->SetConstraints();
  if (err < 0) {
    snd_pcm_ioplug_delete(&owned->io_);
    return err;
  }
  *pcmp = owned->io_.pcm;
  return 0;
}

SimPcm::SimPcm(const SimOptions &options, snd_pcm_stream_t stream)
    : options_(options),
      playback_(stream == SND_PCM_STREAM_PLAYBACK),
      origin_ns_(TimelineOrigin(options.name)),
      plan_(PlanOf(options, origin_ns_)) {
  io_.version = SND_PCM_IOPLUG_VERSION;
  io_.name = "Ostrel simulated card";
  io_.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  io_.callback = Has(options, FaultKind::kColdSuspend) ? &kColdCallbacks : &kCallbacks;
  io_.private_data = this;
  // A handle opened after a fault's moment was not there when it hit.
  const int64_t now = MonotonicNs();
  for (size_t i = 0; i < options_.faults.size(); ++i) {
    if (FaultStart(options_.faults[i], origin_ns_) <= now) hits_done_ |= 1u << i;
  }
}

SimPcm::~SimPcm() {
  for (int fd : {timer_fd_, play_fd_, timeline_fd_}) {
    if (fd >= 0) close(fd);
  }
}

int SimPcm::OpenResources(const char *dir) {
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) return -errno;
  io_.poll_fd = timer_fd_;
  io_.poll_events = POLLIN;
  return playback_ ? OpenPlayFiles(dir) : LoadSource(dir);
}

int SimPcm::OpenPlayFiles(const char *dir) {
  if (!dir || !*dir) {
    SNDERR("ostrelsim: set OSTREL_SIM_DIR to the directory for what the card plays");
    return -ENOENT;
  }
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  play_fd_ = open(InDir(dir, options_.name + ".play.raw").c_str(), flags, 0644);
  if (play_fd_ < 0) return -errno;
  if (!options_.timeline) return 0;
  timeline_fd_ = open(InDir(dir, options_.name + ".timeline").c_str(), flags, 0644);
  return timeline_fd_ < 0 ? -errno : 0;
}

int SimPcm::LoadSource(const char *dir) {
  const bool have_dir = dir && *dir;
  std::string path = options_.source;
  if (!path.empty() && path[0] != '/') {
    if (!have_dir) {
      SNDERR("ostrelsim: a relative capture source needs OSTREL_SIM_DIR");
      return -ENOENT;
    }
    path = InDir(dir, path);
  }
  if (path.empty() && have_dir) {
    const std::string fallback = InDir(dir, options_.name + ".capture.raw");
    if (access(fallback.c_str(), F_OK) == 0) path = fallback;
  }
  if (path.empty()) return 0;
  try {
    if (ReadWholeFile(path, &source_)) return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  SNDERR("ostrelsim: cannot read capture source %s", path.c_str());
  return -ENOENT;
}

int SimPcm::SetConstraints() {
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE};
  int err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32, 1 << 20);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, 1 << 22);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  if (err < 0) return err;
  const auto refused = static_cast<unsigned long>(options_.refuse_rate);
  if (refused < kMinRate || refused > kMaxRate) {
    return snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_RATE, kMinRate, kMaxRate);
  }
  std::vector<unsigned> rates;
  for (unsigned rate = kMinRate; rate <= kMaxRate; ++rate) {
    if (rate != refused) rates.push_back(rate);
  }
  return snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(rates.size()),
                                       rates.data());
}

int SimPcm::HwParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_ = io_.channels;
  buffer_size_ = static_cast<int64_t>(io_.buffer_size);
  period_size_ = static_cast<int64_t>(io_.period_size);
  avail_min_ = period_size_;
  stop_threshold_ = buffer_size_;
  clock_ = CardClock(io_.rate, options_.ppm);
  rate_ = io_.rate;
  running_ = draining_ = xrun_ = false;
  appl_ = hw_ = 0;
  gap_count_ = 0;
  try {
    ring_.assign(playback_ ? static_cast<size_t>(buffer_size_) * channels_ : 0, 0);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int SimPcm::SwParams(snd_pcm_sw_params_t *params) {
  snd_pcm_uframes_t avail_min = 0;
  snd_pcm_uframes_t stop_threshold = 0;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  snd_pcm_sw_params_get_stop_threshold(params, &stop_threshold);
  std::lock_guard<std::mutex> lock(mutex_);
  avail_min_ = std::max<int64_t>(1, static_cast<int64_t>(std::min<snd_pcm_uframes_t>(avail_min, buffer_size_)));
  stop_threshold_ = static_cast<int64_t>(std::min<snd_pcm_uframes_t>(stop_threshold, buffer_size_));
  ArmTimer();
  return 0;
}

// libasound has set both pointers to 0 before it calls this, whatever it returns.
int SimPcm::Prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = MonotonicNs();
  Update(now);
  if (disconnected_) return -ENODEV;
  const bool powered_down = InsideSuspend(now);
  if (suspended_run_) running_ = true;  // the suspended run ends here
  suspended_run_ = false;
  if (running_) EndRun();
  running_ = draining_ = xrun_ = false;
  appl_ = hw_ = 0;
  gap_count_ = 0;
  ArmTimer();
  if (!powered_down) {
    suspended_ = needs_prepare_ = false;
    return 0;
  }
  // The card is still powered down: the queue is gone and only a prepare
  // after the suspend's end brings the handle back.
  needs_prepare_ = suspended_;
  ShowFaultState();
  return -ESTRPIPE;
}

int SimPcm::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = MonotonicNs();
  Update(now);
  if (const int err = FaultError()) return err;
  // Like hardware, playback with nothing queued cannot start.
  if (playback_ && appl_ <= hw_) return -EPIPE;
  StartRun(now);
  ArmTimer();
  return 0;
}

int SimPcm::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  Update(MonotonicNs());
  // A drop leaves a suspend behind (the handle is set up again), not a removal.
  if (suspended_) LeaveSuspend();
  if (running_) EndRun();
  running_ = draining_ = false;
  ArmTimer();
  return 0;
}

// Puts a suspended handle back as the card left it, stopped.
void SimPcm::LeaveSuspend() {
  suspended_ = needs_prepare_ = false;
  if (suspended_run_) {
    running_ = true;
    EndRun();
  }
  suspended_run_ = false;
}

int SimPcm::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = MonotonicNs();
  Update(now);
  // libasound returns 0 whatever this says: a card not yet back stays suspended.
  if (!suspended_ || needs_prepare_ || InsideSuspend(now)) return suspended_ ? -EAGAIN : 0;
  suspended_ = false;
  if (suspended_run_) ResumeRun(now);
  suspended_run_ = false;
  snd_pcm_ioplug_set_state(&io_, state_before_suspend_);
  ArmTimer();
  return 0;
}

// The card runs on from where it stood; capture loses what went by meanwhile.
void SimPcm::ResumeRun(int64_t now) {
  running_ = true;
  AddGap(hw_, CardClock(rate_, plan_.PpmAt(suspended_ns_)).FramesIn(now - suspended_ns_));
  StartClock(now, hw_);
}

int SimPcm::Delay(snd_pcm_sframes_t *delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  Update(MonotonicNs());
  if (const int err = FaultError()) return err;
  if (xrun_) return -EPIPE;
  *delay = static_cast<snd_pcm_sframes_t>(playback_ ? appl_ - hw_ : hw_ - appl_);
  return 0;
}

// Plays out what is queued; returns once the last frame has been played.
int SimPcm::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int64_t now = MonotonicNs();
  Update(now);
  if (const int err = FaultError()) return err;
  if (!playback_ || xrun_) return 0;
  if (!running_) {
    if (appl_ <= hw_) return 0;
    StartRun(now);
  }
  draining_ = true;
  ArmTimer();
  if (hw_ >= appl_) return 0;
  if (io_.nonblock) return -EAGAIN;
  return WaitForDrain(&lock);
}

// As the kernel does, a drain gives up with -EIO when the card has not moved
// for a buffer's time and a tenth (at least 100 ms).
int SimPcm::WaitForDrain(std::unique_lock<std::mutex> *lock) {
  const int64_t patience = std::max<int64_t>(100000000, clock_.NsFor(buffer_size_) / 10 * 11);
  int64_t moved_ns = MonotonicNs();
  int64_t moved_to = hw_;
  while (hw_ < appl_) {
    const int64_t wake = std::min({run_clock_.NsFor(appl_), NextHitNs(), moved_ns + patience});
    lock->unlock();
    SleepUntil(wake);
    lock->lock();
    const int64_t now = std::max(MonotonicNs(), wake);
    Update(now);
    if (const int err = FaultError()) return err;
    if (hw_ != moved_to) {
      moved_to = hw_;
      moved_ns = now;
    } else if (now >= moved_ns + patience) {
      EndRun();
      draining_ = false;
      snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_SETUP);
      ArmTimer();
      return -EIO;
    }
  }
  return 0;
}

snd_pcm_sframes_t SimPcm::Pointer() {
  std::lock_guard<std::mutex> lock(mutex_);
  Update(MonotonicNs());
  // A negative pointer would read as an XRUN: a removed or suspended card's stands still.
  if (xrun_ && !FaultError()) return -EPIPE;
  return buffer_size_ > 0 ? static_cast<snd_pcm_sframes_t>(hw_ % buffer_size_) : 0;
}

snd_pcm_sframes_t SimPcm::Transfer(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                                   snd_pcm_uframes_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = MonotonicNs();
  Update(now);
  if (const int err = FaultError()) return err;
  if (Inside(FaultKind::kEio, now)) return -EIO;
  if (playback_) {
    StoreFrames(areas, offset, size);
  } else {
    FillFrames(areas, offset, size);
  }
  appl_ += static_cast<int64_t>(size);
  ArmTimer();
  return static_cast<snd_pcm_sframes_t>(size);
}

int SimPcm::PollRevents(unsigned short *revents) {
  uint64_t expirations = 0;
  if (read(timer_fd_, &expirations, sizeof(expirations)) < 0) {
    // Nothing pending: the timer had been re-armed since it fired.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Update(MonotonicNs());
  const unsigned short ready = playback_ ? POLLOUT : POLLIN;
  *revents = 0;
  if (disconnected_) {
    *revents = POLLERR | POLLHUP;
  } else if (suspended_) {
    *revents = POLLERR | ready;
  } else if (xrun_) {
    // Let the waiting call report the XRUN as hardware would, not only the next transfer.
    if (io_.state == SND_PCM_STATE_RUNNING) snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_XRUN);
    *revents = POLLERR | ready;
  } else if (Ready()) {
    *revents = ready;
  }
  ArmTimer();
  return 0;
}

void SimPcm::AdvanceTo(int64_t now) {
  if (!running_) return;
  const int64_t due = run_clock_.FramesAt(now);
  const int64_t xrun_at = XrunFrame();
  int64_t reach = std::min(due, xrun_at);
  if (playback_) reach = std::min(reach, appl_);
  if (reach > hw_) MoveTo(reach);
  if (due >= xrun_at) EnterXrun();
}

void SimPcm::MoveTo(int64_t frame) {
  if (playback_) {
    RecordPeriods(hw_, frame);
    PlayOut(hw_, frame);
  }
  hw_ = frame;
}

void SimPcm::PlayOut(int64_t from, int64_t to) {
  while (from < to) {
    const int64_t at = from % buffer_size_;
    const int64_t count = std::min(to - from, buffer_size_ - at);
    WriteAll(play_fd_, &ring_[static_cast<size_t>(at) * channels_],
             static_cast<size_t>(count) * channels_ * sizeof(int16_t));
    from += count;
    frames_played_ += count;
  }
}

// One line per period that starts playing: its first frame's offset in the
// play file and the monotonic time in ns at which the card played it.
void SimPcm::RecordPeriods(int64_t from, int64_t to) {
  if (timeline_fd_ < 0) return;
  for (int64_t start = (from + period_size_ - 1) / period_size_ * period_size_; start < to; start += period_size_) {
    char line[64];
    const int n = snprintf(line, sizeof(line), "%lld %lld\n", static_cast<long long>(frames_played_ + start - from),
                           static_cast<long long>(run_clock_.NsFor(start)));
    WriteAll(timeline_fd_, line, static_cast<size_t>(n));
  }
}

// The frame of this run at which the card finds its buffer run empty
// (playback) or full (capture), or the forced XRUN hits.
int64_t SimPcm::XrunFrame() const {
  if (draining_) return kNever;
  const int64_t threshold = std::min(stop_threshold_, buffer_size_);
  int64_t at = playback_ ? appl_ - buffer_size_ + threshold : appl_ + threshold;
  if (forced_xrun_at_ >= 0) at = std::min(at, forced_xrun_at_);
  return at;
}

// Whether the application can move avail_min frames now (or the drain is done).
bool SimPcm::Ready() const {
  if (!playback_) return hw_ - appl_ >= avail_min_;
  if (draining_) return hw_ >= appl_;
  return buffer_size_ - (appl_ - hw_) >= avail_min_;
}

void SimPcm::StartRun(int64_t now) {
  running_ = true;
  draining_ = false;
  start_ns_ = now;
  if (!ever_started_) {
    ever_started_ = true;
    first_start_ns_ = now;
  }
  // The captured signal goes on while the card is stopped: frames not
  // captured in between are lost, as on hardware.
  origin_ = clock_.FramesIn(now - first_start_ns_);
  forced_xrun_at_ = NextForcedXrun();
  StartClock(now, 0);
}

// The run's clock from `now` on, and the frames capture loses in its stalls.
void SimPcm::StartClock(int64_t now, int64_t frames) {
  run_clock_.Start(plan_, rate_, now, frames);
  // Stalls the run had planned but not reached go by the new clock's.
  size_t kept = 0;
  for (size_t i = 0; i < gap_count_; ++i) {
    if (gaps_[i].frame <= frames) gaps_[kept++] = gaps_[i];
  }
  gap_count_ = kept;
  run_clock_.ForEachStall(rate_, plan_, [this](int64_t frame, int64_t lost) { AddGap(frame, lost); });
}

void SimPcm::AddGap(int64_t frame, int64_t lost) {
  if (gap_count_ < gaps_.size() && lost > 0) gaps_[gap_count_++] = {frame, lost};
}

// The frame of the run about to start at which the next forced XRUN hits, or
// -1: XRUN_AFTER once, XRUN_EVERY at each multiple of its periods, both
// counted in the frames moved since the open.
int64_t SimPcm::NextForcedXrun() const {
  int64_t at = -1;
  if (options_.xrun_after > 0 && !forced_xrun_done_) {
    at = std::max<int64_t>(0, options_.xrun_after * period_size_ - frames_before_run_);
  }
  if (options_.xrun_every > 0) {
    const int64_t every = options_.xrun_every * period_size_;
    const int64_t next = (frames_before_run_ / every + 1) * every - frames_before_run_;
    at = at < 0 ? next : std::min(at, next);
  }
  return at;
}

void SimPcm::EndRun() {
  if (options_.xrun_after > 0 && frames_before_run_ + hw_ >= options_.xrun_after * period_size_) {
    forced_xrun_done_ = true;
  }
  forced_xrun_at_ = -1;
  frames_before_run_ += hw_;
  running_ = false;
}

void SimPcm::EnterXrun() {
  EndRun();
  xrun_ = true;
}

void SimPcm::ArmTimer() {
  const int64_t at = WakeTime();
  itimerspec wake{};
  if (at != kNever) {
    wake.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
    wake.it_value.tv_nsec = static_cast<long>(at % 1000000000);
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &wake, nullptr);
}

// When the descriptor should next become readable: at once when the
// application can go on or must hear of an XRUN, else when the card reaches
// the frame that makes it so.
int64_t SimPcm::WakeTime() const {
  if (xrun_ || FaultError() || Ready()) return 1;
  if (!running_) return NextHitNs();
  int64_t frame = appl_ + avail_min_;
  if (playback_) frame = draining_ ? appl_ : appl_ - buffer_size_ + avail_min_;
  frame = std::min(frame, XrunFrame());
  return std::min(run_clock_.NsFor(frame), NextHitNs());
}

void SimPcm::StoreFrames(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const size_t slot = static_cast<size_t>((appl_ + static_cast<int64_t>(i)) % buffer_size_) * channels_;
    for (unsigned c = 0; c < channels_; ++c) ring_[slot + c] = *SampleAt(areas[c], offset + i);
  }
}

void SimPcm::FillFrames(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                        snd_pcm_uframes_t size) const {
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const int64_t index = CaptureIndex(appl_ + static_cast<int64_t>(i));
    for (unsigned c = 0; c < channels_; ++c) *SampleAt(areas[c], offset + i) = CaptureSample(index, c);
  }
}

// The pattern index of a frame of this prepare: the signal went on through
// the stalls and suspends before it.
int64_t SimPcm::CaptureIndex(int64_t frame) const {
  int64_t index = origin_ + frame;
  for (size_t i = 0; i < gap_count_; ++i) {
    if (gaps_[i].frame <= frame) index += gaps_[i].lost;
  }
  return index;
}

// Brings the card to `now`: first to each vanish or suspend that hits on the
// way, at its moment.
void SimPcm::Update(int64_t now) {
  for (int fault = NextHit(); fault >= 0; fault = NextHit()) {
    const int64_t at = FaultStart(options_.faults[static_cast<size_t>(fault)], origin_ns_);
    if (at > now) break;
    AdvanceTo(at);
    Hit(static_cast<size_t>(fault), at);
  }
  AdvanceTo(now);
  ShowFaultState();
}

// The vanish or suspend that hits this handle next, or -1.
int SimPcm::NextHit() const {
  int next = -1;
  for (size_t i = 0; i < options_.faults.size(); ++i) {
    const Fault &fault = options_.faults[i];
    if (!HitsHandles(fault.kind) || (hits_done_ & (1u << i)) != 0) continue;
    if (next < 0 || fault.at_ms < options_.faults[static_cast<size_t>(next)].at_ms) next = static_cast<int>(i);
  }
  return next;
}

int64_t SimPcm::NextHitNs() const {
  const int next = NextHit();
  return next < 0 ? kNever : FaultStart(options_.faults[static_cast<size_t>(next)], origin_ns_);
}

void SimPcm::Hit(size_t fault, int64_t at) {
  hits_done_ |= 1u << fault;
  if (disconnected_) return;
  if (options_.faults[fault].kind != FaultKind::kVanish) {
    Suspend(at);
    return;
  }
  // Removed for good: the handle stays disconnected even when the device comes back.
  if (suspended_) LeaveSuspend();
  if (running_) EndRun();
  running_ = draining_ = false;
  disconnected_ = true;
  ArmTimer();
}

// As the kernel does, only a handle that is prepared or past it is suspended.
void SimPcm::Suspend(int64_t at) {
  if (suspended_ || !Suspendable()) return;
  suspended_ = true;
  suspended_ns_ = at;
  suspended_run_ = running_;
  state_before_suspend_ = io_.state == SND_PCM_STATE_DRAINING ? SND_PCM_STATE_RUNNING : io_.state;
  running_ = false;
  ArmTimer();
}

bool SimPcm::Suspendable() const {
  switch (io_.state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_XRUN:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
      return true;
    default:
      return false;
  }
}

// libasound reads the state the plugin last set; every callback sets it again.
void SimPcm::ShowFaultState() {
  if (disconnected_ && io_.state != SND_PCM_STATE_DISCONNECTED) {
    snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_DISCONNECTED);
  } else if (!disconnected_ && suspended_ && io_.state != SND_PCM_STATE_SUSPENDED) {
    snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_SUSPENDED);
  }
}

int SimPcm::FaultError() const {
  if (disconnected_) return -ENODEV;
  return suspended_ ? -ESTRPIPE : 0;
}

bool SimPcm::Inside(FaultKind kind, int64_t now) const {
  for (const Fault &fault : options_.faults) {
    if (fault.kind == kind && now >= FaultStart(fault, origin_ns_) && now < FaultEnd(fault, origin_ns_)) return true;
  }
  return false;
}

bool SimPcm::InsideSuspend(int64_t now) const {
  return Inside(FaultKind::kSuspend, now) || Inside(FaultKind::kColdSuspend, now);
}

int16_t SimPcm::CaptureSample(int64_t index, unsigned channel) const {
  if (source_.empty()) return PatternSample(static_cast<uint64_t>(index), channel, channels_);
  const size_t frames = source_.size() / channels_;
  if (frames == 0) return 0;
  return source_[static_cast<size_t>(index) % frames * channels_ + channel];
}

}  // namespace ostrel_sim
