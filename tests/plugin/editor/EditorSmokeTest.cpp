/*
 * Opens the editor as a desktop window and checks its width at once, then its visibility after 100
 * ms of message pumping.
 */
#include "plugin/editor/EditorFixture.h"

namespace {

using namespace std::chrono_literals;
using EditorWindow = editortest::EditorFixture;

TEST_F(EditorWindow, OpensOnTheDesktopAtTheColumnWidth)
{
    auto& editor = openEditor();
    EXPECT_TRUE(editor.isOnDesktop());
    EXPECT_EQ(editor.getWidth(), LumbraneVeltorEditor::editorWidth);
    editortest::pump(100ms);
    EXPECT_TRUE(editor.isShowing());
}

}  // namespace
