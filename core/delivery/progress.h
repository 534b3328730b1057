// delivery/progress.h: the progress display of a send run, as the delivery loop sees it.
//
// app/ implements it with the progress dialog; tests record the values. The loop asks the
// factory for a display with the run's total of progress units, the address of its cancel flag
// and the text to show, and keeps the pointer in `ownerSlot`. A display that goes away by itself
// (the user pressed Cancel or closed it) sets the cancel flag to 1 and clears *ownerSlot, after
// which the loop no longer touches it. The loop never deletes a display: Close() ends it at the
// normal end of a run, without signalling Cancel, and the display disposes of itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CProgress {
public:
    virtual ~CProgress() = default;
    // Moves the bar to `value` (of the total) and lets pending window events run.
    virtual void SetProgress(std::uint64_t value) = 0;
    virtual void Close() = 0;
    // Copy `number` of `copies` is about to be handed over; a display may show which.
    virtual void SetCopy(int number, int copies) { (void)number, (void)copies; }
    // The run waits for a sending limit: `text` says why and until when ("Hourly limit of 300
    // reached: going on at 14:05"); empty once it goes on. Cancel still works meanwhile.
    virtual void SetWaiting(const std::string& text) { (void)text; }
    // What the run is doing, in place of the text the display was made with ("Getting the
    // password…", "Connecting to smtp.example.org:587…").
    virtual void SetText(const std::string& text) { (void)text; }
    // The display made for opening the run's connection goes on as the display of its copies, as
    // if the factory had made it with these values: one window from Send to the end. False when
    // it cannot; the caller then makes a new one.
    virtual bool Continue(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId)
    {
        (void)ownerSlot, (void)total, (void)cancelFlag, (void)textId;
        return false;
    }
};

using CProgressFactory =
    std::function<CProgress*(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId)>;

// The bar position, 0 to 200, for `value` of `total`: scaled without overflow for any 64-bit
// total, 0 when the total is 0, never above 200.
int ProgressPosition(std::uint64_t value, std::uint64_t total);
