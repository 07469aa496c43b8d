// ostrel: runs the library's demonstrations from the command line, after
// checking what they need so that a missing file or card is reported with a
// clear message and a non-zero exit status instead of a log line.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo/kel_demo_card_name.h"
#include "kel_config.h"
#include "kel_demo.h"
#include "kel_pcm_status.h"
#include "kel_thread.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The message in CheckCard spells this number out, so the two must change together.
constexpr size_t kMaxCardNameLength = 31;
constexpr char kAudioFile[] = "carplay.pcm";
constexpr char kCardNameFile[] = "audio.ini";
// RunThreadDemo looks the worker up by this exact name; if the two differ, the wait there ends at
// once.
constexpr char kThreadDemoName[] = "123123 thread";
constexpr auto kTeardownWait = std::chrono::seconds(2);

// Besides choosing the checks in CheckNeeds, kAudioAndCard decides whether main accepts a CARD
// argument and whether the help shows one.
enum class Needs { kAudioAndCard, kAudio, kConfigFiles, kNothing };

// Which card a demo's stream plays on, for the status line after it.
enum class StreamCard { kNone, kNamed, kDefault };

struct Command {
  const char *name;
  const char *summary;
  Needs needs;
  bool realtime;                       // starts real-time worker threads
  // Read by CheckNeeds for kConfigFiles commands; a relative path is resolved after -C has taken
  // effect.
  std::vector<const char *> writes;    // configuration files it writes
  // Receives null when no CARD was given; main counts any result other than 0 as a failure.
  int (*run)(const char *card);
  StreamCard streamCard;
};

// Declared ahead because the command table takes its address before the definition.
int RunThreadDemo(const char *);

const std::vector<Command> &Commands() {
  // Built on the first call and kept until the program ends, so the pointers FindCommand hands out
  // stay valid.
  static const std::vector<Command> commands = {
      {"play", "play carplay.pcm: 2 s aloud, 30 s muted, then 10 s idle (about 42 s)", Needs::kAudioAndCard, true,
       {}, testKelPCMThread3_play, StreamCard::kNamed},
      {"loop", "loop capture into playback, both converted, dump cap.pcm and play.pcm (about 45 s)",
       Needs::kAudioAndCard, true, {}, testKelPCMThread3_loop, StreamCard::kNamed},
      {"send2-loop", "loop capture into unconverted playback, dump cap.pcm and play.pcm (10 s)", Needs::kAudioAndCard,
       true, {}, testKelPCMThread4_Send2_loop, StreamCard::kNamed},
      {"send2-play", "play carplay.pcm on a worker of its own direction (10 s)", Needs::kAudioAndCard, true, {},
       testKelPCMThread4_Send2_play, StreamCard::kNamed},
      {"multiple-play", "run 'play' on card \"default\" from a thread of its own (about 42 s)", Needs::kAudio, true,
       {}, [](const char *) { return testKelPCMMMultipleThread(); }, StreamCard::kDefault},
      {"threads", "thread framework demo on the worker \"123123 thread\" (about 5 s)", Needs::kNothing, true, {},
       RunThreadDemo, StreamCard::kNone},
      {"config-init", "write six numbered keys into init.conf", Needs::kConfigFiles, false, {"init.conf"},
       [](const char *) { return KelConfigDemo2(); }, StreamCard::kNone},
      {"config-identity", "write the default identity into /var/database/zt_conf.ini and /etc/carplay.ini",
       Needs::kConfigFiles, false, {"/var/database/zt_conf.ini", "/etc/carplay.ini"},
       [](const char *) { return KelConfigDemo3(); }, StreamCard::kNone},
  };
  return commands;
}

void PrintUsage(FILE *out) {
  fprintf(out,
          "usage: ostrel [-C DIR] COMMAND [CARD]\n"
          "       ostrel --help\n\n"
          "Runs one of Ostrel's demonstrations. The stream demos read carplay.pcm (bare\n"
          "48000 Hz stereo S16_LE samples) and audio.ini from the working directory and\n"
          "play to CARD, or to the card named by the line cardname=... of audio.ini.\n\n"
          "commands:\n");
  for (const Command &c : Commands()) {
    const bool card = c.needs == Needs::kAudioAndCard;
    fprintf(out, "  %-22s %s\n", (std::string(c.name) + (card ? " [CARD]" : "")).c_str(), c.summary);
  }
  fprintf(out,
          "\noptions:\n"
          "  -C DIR      run in DIR instead of the current directory\n"
          "  -h, --help  show this help\n\n"
          "exit status: 0 when the demo ran, 1 when it could not run, 2 for a usage error.\n"
          "The library's log goes to standard output, ostrel's own messages to standard error.\n"
          "After a stream demo a line 'status CARD: ...' on standard output tells what\n"
          "became of its stream: its state, whether its pause completed, and per direction\n"
          "the device's state and error, XRUNs, frames the card moved and the rings' fill.\n");
}

int UsageError(const std::string &message) {
  fprintf(stderr, "ostrel: %s\nusage: ostrel [-C DIR] COMMAND [CARD]; 'ostrel --help' lists the commands\n",
          message.c_str());
  return kExitUsage;
}

int Failure(const std::string &message) {
  fprintf(stderr, "ostrel: %s\n", message.c_str());
  return kExitFailure;
}

// The match is exact and case-sensitive; null means there is no such command.
const Command *FindCommand(const std::string &name) {
  for (const Command &c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The card the demo will use: the argument, else audio.ini's. Empty when
// neither names one, or when audio.ini's is no plain name (`refused`).
std::string ResolveCard(const char *argument, bool *refused = nullptr) {
  // An argument is returned as given, even when empty, and leaves `refused` untouched, so the
  // caller must initialise that flag.
  if (argument != nullptr) return argument;
  // Zeroed so that the value is a terminated, empty string if readCFG stores nothing.
  char value[KEL_CFG_LINE_SIZE] = {0};
  readCFG(kCardNameFile, "cardname", value);
  const bool plain = KelPlainCardName(value);
  if (refused != nullptr) *refused = !plain;
  return plain ? value : "";
}

// Like the other checks here, returns the text of the problem, or an empty string when there is
// none.
std::string CheckCard(const char *argument) {
  bool refused = false;
  const std::string card = ResolveCard(argument, &refused);
  // Must come before the test for an empty name: a refused name is also returned empty and would
  // otherwise be reported as missing.
  if (refused) return std::string("the card name in ") + kCardNameFile + " " KEL_CARD_NAME_REFUSED;
  if (card.empty()) {
    return "no card name: give CARD, or put a line cardname=NAME into audio.ini";
  }
  // Applies to a name from either origin: 31 characters pass, 32 do not.
  if (card.size() > kMaxCardNameLength) {
    return "card name \"" + card + "\" is longer than 31 characters";
  }
  return "";
}

// The demos map the file whole: one too large for the address space cannot play.
std::string CheckMappable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string("cannot examine ") + kAudioFile + ": " + strerror(errno);
  // mmap rejects a length of 0, so an empty file is let through here instead of being reported as
  // unmappable.
  if (st.st_size == 0) return "";
  // Where size_t has 32 bits, a file of 5 GiB would be cut to 1 GiB by the cast and the trial
  // mapping could succeed for the wrong length.
  const bool fits = static_cast<uint64_t>(st.st_size) <= SIZE_MAX;
  void *image = fits ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (image == MAP_FAILED) {
    // When the size does not fit, mmap was not called and errno says nothing about it, so EFBIG
    // supplies the reason.
    return std::string(kAudioFile) + " of " + std::to_string(static_cast<long long>(st.st_size)) +
           " bytes cannot be mapped: " + strerror(fits ? errno : EFBIG);
  }
  // The mapping was a trial; the demo makes its own.
  munmap(image, static_cast<size_t>(st.st_size));
  return "";
}

std::string CheckAudioFile() {
  // The name is relative, so main has to change directory before this check.
  const int fd = open(kAudioFile, O_RDONLY);
  if (fd < 0) {
    return std::string("cannot open ") + kAudioFile + ": " + strerror(errno) +
           " (the stream demos need it, bare 48000 Hz stereo S16_LE samples)";
  }
  const std::string problem = CheckMappable(fd);
  close(fd);
  return problem;
}

// A configuration file can be written when it can be opened for reading
// and writing, or created in its directory.
std::string CheckWritable(const char *path) {
  // Neither creates nor truncates, so an existing file keeps its contents.
  int fd = open(path, O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL ensures that this call made the file, so the unlink below cannot remove one that
    // something else created in the meantime.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) unlink(path);
  }
  // errno comes from whichever open failed last: EACCES for a protected existing file, for
  // example, or ENOENT when the directory itself is missing.
  if (fd < 0) return std::string("cannot write ") + path + ": " + strerror(errno);
  close(fd);
  return "";
}

// Body of the probe thread in CheckRealtime, where it matters just whether the thread can be
// created.
void *DoNothing(void *) { return nullptr; }

// Workers run first-in first-out at the maximum priority; without the
// privilege they run at normal priority, which the user is told.
std::string CheckRealtime() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Without this the new thread would inherit the caller's scheduling and ignore the policy and
  // priority set below, and the probe would prove nothing.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_attr_setschedparam(&attr, &param);
  pthread_t probe;
  // pthread_create returns its error number instead of setting errno, hence strerror(created)
  // below.
  const int created = pthread_create(&probe, &attr, DoNothing, nullptr);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    // The library's threads then run at normal priority.
    fprintf(stderr, "ostrel: no real-time (SCHED_FIFO) thread: %s: streams run at normal priority\n",
            strerror(created));
    return "";
  }
  // Joining releases the finished probe's resources.
  pthread_join(probe, nullptr);
  return "";
}

std::string CheckNeeds(const Command &command, const char *card) {
  std::string problem;
  switch (command.needs) {
    case Needs::kAudioAndCard:
      problem = CheckAudioFile();
      // The card is looked at once the audio file has passed, so the user gets one problem at a
      // time.
      if (problem.empty()) problem = CheckCard(card);
      break;
    case Needs::kAudio:
      problem = CheckAudioFile();
      break;
    case Needs::kConfigFiles:
      for (const char *path : command.writes) {
        // The first problem is kept and the remaining paths are not tried.
        if (problem.empty()) problem = CheckWritable(path);
      }
      break;
    case Needs::kNothing:
      break;
  }
  // Comes last so that the warning about priority is not printed for a command that will not
  // start.
  if (problem.empty() && command.realtime) problem = CheckRealtime();
  return problem;
}

int RunThreadDemo(const char *) {
  const int result = testKelThreadMultipleThread();
  if (result != 0) {
    // The result is taken as a negated error number: -11 is shown as the text for error 11.
    fprintf(stderr, "ostrel: thread demo: %s\n", strerror(-result));
    return result;
  }
  // The worker tears down on its own; wait for it so its report is printed.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
  // Polls every 5 ms until the name is gone or two seconds have passed. Running out of time is not
  // an error: the demo itself has already succeeded. The steady clock keeps changes of the wall
  // clock from altering the limit.
  while (KelGetThreadByName(kThreadDemoName) != nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

const char *StreamStateName(int32_t state) {
  switch (state) {
    case KELPCM_STREAM_MADE:
      return "made";
    case KELPCM_STREAM_OPEN:
      return "open";
    case KELPCM_STREAM_REFUSED:
      return "refused";
    case KELPCM_STREAM_RELEASED:
      return "released";
    default:
      return "unknown";
  }
}

const char *DeviceStateName(int32_t device) {
  switch (device) {
    case KELPCM_DEVICE_OPENING:
      return "opening";
    case KELPCM_DEVICE_RUNNING:
      return "running";
    case KELPCM_DEVICE_FAILED:
      return "failed";
    case KELPCM_DEVICE_CLOSED:
      return "closed";
    default:
      // Covers every value not listed above, so a direction without one of those device states
      // still gets a word in the status line.
      return "none";
  }
}

std::string DirectionText(const char *name, const KelPCMDirectionStatus &d) {
  char text[256];
  // snprintf cuts a longer text at 255 characters; the return then copies the local buffer into a
  // string.
  snprintf(text, sizeof(text),
           "; %s: device %s, error %d, %u xruns, %llu card frames, ring %d/%d, device ring %d/%d, %d ppm", name,
           DeviceStateName(d.device), d.error, d.xruns, static_cast<unsigned long long>(d.cardFrames), d.ringBytes,
           d.ringCapacity, d.deviceRingBytes, d.deviceRingCapacity, d.correctionPpm);
  return text;
}

// One line on what became of the last stream the demo played on the card;
// false when its card played or recorded nothing.
bool PrintStreamStatus(const std::string &card) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  // Playback is asked first, and capture just when that fails, so a stream that merely records is
  // still found.
  if (KelPCMGetCardStatus(card.c_str(), KELPCM_PLAYBACK, &st) != 0 &&
      KelPCMGetCardStatus(card.c_str(), KELPCM_CAPTURE, &st) != 0) {
    printf("status %s: no stream\n", card.c_str());
    return false;
  }
  std::string line = std::string("status ") + card + ": stream " + StreamStateName(st.state) + ", pause " +
                     (st.pauseCompleted ? "completed" : "not completed") + ", worker " + st.worker;
  // playMode is tested as a bit mask: a stream with both bits set gets both parts, playback first.
  if (st.playMode & KELPCM_PLAYBACK) line += DirectionText("playback", st.playback);
  if (st.playMode & KELPCM_CAPTURE) line += DirectionText("capture", st.capture);
  printf("%s\n", line.c_str());
  // For a stream with both directions the playback count alone decides the result; capture counts
  // when there is no playback.
  const KelPCMDirectionStatus &d = (st.playMode & KELPCM_PLAYBACK) ? st.playback : st.capture;
  return d.cardFrames > 0;
}

}  // namespace

// Parses the arguments, changes directory, checks the command's needs, runs it and reports on its
// stream. Usage errors return 2 before anything is touched; later failures return 1.
int main(int argc, char **argv) {
  std::vector<const char *> args;
  const char *directory = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes effect as soon as it is reached, so "ostrel play --help" prints the help and runs
    // nothing, while a bad option before it is reported first.
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return kExitOk;
    }
    if (arg == "-C") {
      if (i + 1 >= argc) return UsageError("-C needs a directory");
      // Steps over the value so that it is not taken for a command. If -C is repeated, the last
      // directory counts.
      directory = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      // Stores the argv pointer, which outlives the loop; `arg` is destroyed at the end of each
      // turn. A lone "-" also lands here, as an ordinary argument.
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) return UsageError("no command given");
  const Command *command = FindCommand(args[0]);
  if (command == nullptr) return UsageError(std::string("unknown command ") + args[0]);
  const bool takes_card = command->needs == Needs::kAudioAndCard;
  // The count includes the command's own name, hence 2 with a card and 1 without.
  if (args.size() > (takes_card ? 2u : 1u)) {
    return UsageError(std::string(command->name) + (takes_card ? " takes at most one CARD" : " takes no CARD"));
  }
  const char *card = args.size() > 1 ? args[1] : nullptr;

  // Done before the checks and the demo, since both use file names relative to the working
  // directory.
  if (directory != nullptr && chdir(directory) != 0) {
    return Failure(std::string("cannot change to ") + directory + ": " + strerror(errno));
  }
  const std::string problem = CheckNeeds(*command, card);
  if (!problem.empty()) return Failure(problem);

  const int result = command->run(card);
  // Stays true for commands without a stream, which are then judged by their result alone.
  bool moved = true;
  if (command->streamCard != StreamCard::kNone) {
    // Resolved again by the same rule as in CheckCard, so that without an argument the status is
    // asked for the card named in audio.ini.
    const std::string streamCard = command->streamCard == StreamCard::kDefault ? std::string("default") : ResolveCard(card);
    moved = PrintStreamStatus(streamCard);
    if (!moved) fprintf(stderr, "ostrel: the card %s played or recorded nothing\n", streamCard.c_str());
  }
  fflush(stdout);
  // A stream demo that returns 0 still fails here if its card moved no frames.
  return result == 0 && moved ? kExitOk : kExitFailure;
}
