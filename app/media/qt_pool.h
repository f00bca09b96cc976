#pragma once
// Qt's drawing and image conversions hand work to Qt's shared thread pool.
// The engine runs without a Qt application object, so nothing ends those
// threads before the program's static objects are torn down, and a pool
// thread still parked at exit can touch Qt memory that is already freed.
// Where a program does make one, its application object owns the pool:
// destroying the application joins and deletes it.

namespace app::media {

// Called before the first drawing or decoding: at normal program exit the
// pool's threads are joined while everything they use still exists; a pool
// that an ended application already took down is left alone.
void join_qt_pool_at_exit();

}  // namespace app::media
