#pragma once

#include <gtest/gtest.h>

#include <string>

// Captures what is written to the standard error stream (file descriptor 2) while in scope.
class StderrCapture
{
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (!m_taken)
            ::testing::internal::GetCapturedStderr();
    }
    std::string take()
    {
        m_taken = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool m_taken = false;
};
