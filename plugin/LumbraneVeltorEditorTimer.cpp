#include "LumbraneVeltorEditor.h"

void LumbraneVeltorEditor::timerCallback() {}
