// Reads typed values from a fuzzer's input; past its end every value is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* Data, size_t Size) : Data(Data), Size(Size) {}
  template <typename T>
  T Take() {
    T Value{};
    const size_t Count = Size - Used < sizeof(T) ? Size - Used : sizeof(T);
    std::memcpy(&Value, Data + Used, Count);
    Used += Count;
    return Value;
  }
  // One of Count choices.
  size_t Pick(size_t Count) { return Take<uint8_t>() % Count; }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t Used = 0;
};
