// MIDI bytes to the keyboard's few events, for any bytes a host sends: running
// status, system exclusive, real-time bytes, truncated and unknown messages.
// Only note on, note off and the sustain pedal (controller 64) act, on every
// channel; everything else is skipped.
#pragma once

#include <cstdint>

namespace orvex {

class MidiInput {
  public:
    // Takes the bytes of one event. A message cut short by the end of the
    // event is dropped; the running status carries over to the next event.
    // Keys: noteOn(note, velocity), noteOff(note), sustain(bool).
    template <class Keys>
    void take(const uint8_t* bytes, uint32_t size, Keys& keys) {
        dataCount_ = 0;
        for (uint32_t i = 0; i < size; ++i) {
            const uint8_t byte = bytes[i];
            if (byte >= kFirstRealTime) continue;  // clock, start, stop...: between any bytes
            if (byte >= kFirstStatus) {
                // Channel messages set the running status; system messages
                // (exclusive, common) cancel it, and their data is skipped.
                status_ = byte < kFirstSystem ? byte : 0;
                dataCount_ = 0;
                continue;
            }
            if (status_ == 0) continue;
            data_[dataCount_++] = byte;
            if (dataCount_ < dataLength(status_)) continue;
            dataCount_ = 0;
            dispatch(keys);
        }
    }

  private:
    static constexpr uint8_t kFirstStatus = 0x80;
    static constexpr uint8_t kFirstSystem = 0xF0;
    static constexpr uint8_t kFirstRealTime = 0xF8;
    static constexpr uint8_t kNoteOff = 0x80;
    static constexpr uint8_t kNoteOn = 0x90;
    static constexpr uint8_t kController = 0xB0;
    static constexpr uint8_t kProgramChange = 0xC0;
    static constexpr uint8_t kChannelPressure = 0xD0;
    static constexpr uint8_t kSustainPedal = 64;
    static constexpr uint8_t kPedalDown = 64;  // controller values from 64 on hold the pedal

    static int dataLength(uint8_t status) {
        const uint8_t type = status & 0xF0;
        return type == kProgramChange || type == kChannelPressure ? 1 : 2;
    }

    template <class Keys>
    void dispatch(Keys& keys) {
        const uint8_t type = status_ & 0xF0;
        if (type == kNoteOn && data_[1] > 0) {
            keys.noteOn(data_[0], data_[1]);
        } else if (type == kNoteOn || type == kNoteOff) {
            keys.noteOff(data_[0]);
        } else if (type == kController && data_[0] == kSustainPedal) {
            keys.sustain(data_[1] >= kPedalDown);
        }
    }

    uint8_t status_ = 0;  // the running status: the last channel message's, 0 for none
    uint8_t data_[2] = {0, 0};
    int dataCount_ = 0;
};

}  // namespace orvex
