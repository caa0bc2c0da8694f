// SIGINT, SIGTERM and SIGHUP while imaging work runs, a volume this process took down is
// still unmounted or a disk image is attached: the running capture, apply or format stops
// through its abort answer, every volume this process unmounted is mounted back, every image
// it attached is detached, and then the signal ends the process as it would have. With nothing of
// the kind under way the signals act as usual, and a second signal ends the process at once (the
// mount journal then covers what is still down).
#pragma once

namespace tw::imaging {

// Once, at program start. A signal ignored at start (nohup) stays ignored.
void InstallInterruptHandling();

// A signal has asked the program to stop: imaging work aborts, and nothing new that changes a
// volume starts.
bool InterruptRequested();

// Imaging work under way (a capture, an apply, a format): while one runs, the mounts are left
// to it; the program ends once the last has finished.
class ImagingWork {
  public:
    ImagingWork();
    ~ImagingWork();
    ImagingWork(const ImagingWork&) = delete;
    ImagingWork& operator=(const ImagingWork&) = delete;
};

// The mount journal's count of this process's volumes that are down.
void NoteVolumesDown(int change);
// The count of disk images this process has attached; a signal detaches them (after the
// work under way has ended) before it ends the program.
void NoteImagesAttached(int change);

}  // namespace tw::imaging
