#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The plug-in's tests run with the framework's message manager set up, as the host's is.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
