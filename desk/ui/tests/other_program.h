#pragma once
// For tests on a real X desktop (tests/tools/x-session): another program's
// window in front, with the keyboard focus, for as long as it lives.

#include <QProcess>

class OtherProgram {
public:
    OtherProgram() {
        proc_.start("xmessage", {"-title", "altro-programma", "-geometry", "+600+100", "un altro programma"});
        proc_.waitForStarted();
        QProcess::execute("xdotool", {"search", "--sync", "--name", "altro-programma", "windowactivate", "--sync"});
    }
    ~OtherProgram() {
        proc_.kill();
        proc_.waitForFinished();
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

private:
    QProcess proc_;
};
