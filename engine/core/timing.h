// The clock choice made at window creation: measures how finely each platform clock
// advances, picks the microsecond source, logs the choice and seeds the generator.
#pragma once

namespace vx {

// Chooses the microsecond clock's source and seeds the random generator (window creation).
void ChooseTimer();
// The multimedia-timer period chosen by ChooseTimer, in ms (window close releases it).
int TimerPeriod();
// Whether GetMicroseconds reads the fine counter (true) or the millisecond clock.
bool UsingPerformanceCounter();

}  // namespace vx
