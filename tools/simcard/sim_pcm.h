// One open direction of a simulated card: an ALSA I/O plugin instance whose
// hardware pointer follows the card clock. Playback appends what the card
// plays to $OSTREL_SIM_DIR/<name>.play.raw; capture produces the index
// pattern or loops a raw file.
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tools/simcard/sim_clock.h"
#include "tools/simcard/sim_options.h"

namespace ostrel_sim {

class SimPcm {
 public:
  // Makes the instance and its ALSA handle; on success the handle owns it
  // (the close callback deletes it).
  static int Create(const SimOptions &options, const char *name, snd_pcm_stream_t stream, int mode,
                    snd_pcm_t **pcmp);
  ~SimPcm();
  SimPcm(const SimPcm &) = delete;
  SimPcm &operator=(const SimPcm &) = delete;

  // The ioplug callbacks, each under the instance's own lock.
  int Start();
  int Stop();
  int Prepare();
  int Drain();
  snd_pcm_sframes_t Pointer();
  snd_pcm_sframes_t Transfer(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size);
  int HwParams();
  int SwParams(snd_pcm_sw_params_t *params);
  int PollRevents(unsigned short *revents);
  int Delay(snd_pcm_sframes_t *delay);
  int Resume();

 private:
  SimPcm(const SimOptions &options, snd_pcm_stream_t stream);
  int OpenResources(const char *dir);
  int OpenPlayFiles(const char *dir);
  int LoadSource(const char *dir);
  int SetConstraints();

  // Card model; all frame counts below are since the last prepare.
  void AdvanceTo(int64_t now);
  void MoveTo(int64_t frame);
  void PlayOut(int64_t from, int64_t to);
  void RecordPeriods(int64_t from, int64_t to);
  int64_t XrunFrame() const;
  int64_t NextForcedXrun() const;
  bool Ready() const;
  void StartRun(int64_t now);
  void EndRun();
  void EnterXrun();
  void ArmTimer();
  int64_t WakeTime() const;
  void StoreFrames(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size);
  void FillFrames(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size) const;
  int16_t CaptureSample(int64_t index, unsigned channel) const;
  int64_t CaptureIndex(int64_t frame) const;

  // Faults; the moments are monotonic ns on the device's timeline.
  void Update(int64_t now);
  int NextHit() const;
  int64_t NextHitNs() const;
  void Hit(size_t fault, int64_t at);
  void Suspend(int64_t at);
  void ResumeRun(int64_t now);
  void StartClock(int64_t now, int64_t frames);
  void AddGap(int64_t frame, int64_t lost);
  void ShowFaultState();
  int FaultError() const;
  bool Inside(FaultKind kind, int64_t now) const;
  bool InsideSuspend(int64_t now) const;
  bool Suspendable() const;
  void LeaveSuspend();
  int WaitForDrain(std::unique_lock<std::mutex> *lock);

  snd_pcm_ioplug_t io_{};
  const SimOptions options_;
  const bool playback_;
  int timer_fd_ = -1;
  int play_fd_ = -1;
  int timeline_fd_ = -1;

  std::mutex mutex_;
  CardClock clock_;    // the signal's clock, for the capture pattern
  RunClock run_clock_;  // the card's clock in this run, with its rate steps and stalls
  unsigned rate_ = 0;
  unsigned channels_ = 0;
  int64_t buffer_size_ = 0;
  int64_t period_size_ = 0;
  int64_t avail_min_ = 1;
  int64_t stop_threshold_ = 0;

  bool running_ = false;
  bool draining_ = false;
  bool xrun_ = false;
  int64_t start_ns_ = 0;
  int64_t appl_ = 0;  // frames the application has moved
  int64_t hw_ = 0;    // frames the card has moved

  bool ever_started_ = false;
  int64_t first_start_ns_ = 0;
  int64_t origin_ = 0;             // capture: pattern index of this run's first frame
  int64_t frames_before_run_ = 0;  // frames moved in earlier runs since open
  int64_t forced_xrun_at_ = -1;    // frame of this run at which the forced XRUN hits
  bool forced_xrun_done_ = false;  // XRUN_AFTER has hit
  int64_t frames_played_ = 0;      // frames in the play file from this handle

  const int64_t origin_ns_;  // where the device's fault times count from
  ClockPlan plan_;
  unsigned hits_done_ = 0;  // bit per vanish or suspend that has hit this handle
  bool disconnected_ = false;
  bool suspended_ = false;
  bool suspended_run_ = false;      // the card was running when it was suspended
  bool needs_prepare_ = false;      // prepared while suspended: only a prepare brings it back
  int64_t suspended_ns_ = 0;
  snd_pcm_state_t state_before_suspend_ = SND_PCM_STATE_RUNNING;
  struct Gap {
    int64_t frame;  // capture: the first frame of this prepare after the gap
    int64_t lost;   // pattern frames that went by unseen before it
  };
  std::array<Gap, 4 * kMaxFaults> gaps_{};
  size_t gap_count_ = 0;

  std::vector<int16_t> ring_;    // playback: what the application wrote, buffer_size_ frames
  std::vector<int16_t> source_;  // capture: the raw file looped instead of the pattern
};

}  // namespace ostrel_sim
