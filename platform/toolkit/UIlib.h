// The whole window toolkit for window code: one include.
#pragma once

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/CWebBrowserUI.h"
#include "platform/toolkit/WindowImplBase.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/geometry.h"
#include "platform/toolkit/skin_loader.h"
