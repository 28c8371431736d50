// The main window against the simulator (web service and classroom server)
// and the real pen_sim, under the offscreen platform.
#include "tests/support/http_test_server.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using namespace std::chrono_literals;
using test_support::wait_until;

TEST_F(ui_main_test, opens_on_the_no_pen_page_with_name_avatar_and_version_request) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  // The capture starts before the window opens, because the lines checked further down are written
  // while it starts up.
  test_support::log_capture log;
  open_window();
  EXPECT_EQ(window_->GetWindowText(), u"Lumo答题本");
  EXPECT_EQ(page(), ui_main::k_page_no_pen);
  // The class session takes the classroom's messages for the window.
  ASSERT_NE(window_->session(), nullptr);
  EXPECT_EQ(startup_values::notification_window(), window_->session()->handle());
  EXPECT_FALSE(get(u"hlayoutTime")->IsVisible());
  EXPECT_FALSE(get(u"hlayoutBack")->IsVisible());
  // The version record comes back from the window's worker thread.
  ASSERT_TRUE(wait_for([&] { return !window_->version_text().empty(); }));
  // The schedule waits for the pen.
  EXPECT_EQ(count_path("/lessons/getstunowlesson"), 0);
  // The counts are read only once the version text is in, so the version request has been made by
  // then, and the zero for the schedule is not merely a matter of looking too early.
  EXPECT_EQ(count_path("/cluster/getVersion"), 1);
  EXPECT_TRUE(log.has_line("获取版本信息 13800000000"));
  EXPECT_FALSE(window_->version_text().empty());

  // The skin's picture until the pupil's own has arrived.
  std::string expected = join_path(temp_folder(), "avatar.png");
  // The download runs on its own, so the test waits for the label to switch to the file in the
  // temp folder. Comparing the bytes with the simulator's picture then shows that the whole file
  // arrived, not just its name.
  ASSERT_TRUE(wait_for([&] { return get(u"lblAvatar")->GetBkImage() == ansi_to_wide(expected); }));
  EXPECT_EQ(test_support::read_file(expected),
            test_support::read_file(source_dir() + "/tools/classroom_sim/files/avatar.png"));
  EXPECT_TRUE(log.has_line("头像下载完成"));
  ASSERT_NE(window_->pen_window(), nullptr);
  EXPECT_FALSE(window_->pen_window()->isVisible());
  // The pen window covers the right half of the main window: its x and its width are both half the
  // main width, and its height is the full height. After the move to 900 by 600 that gives x 450,
  // width 450 and height 600, so it has to follow each resize, even while hidden.
  EXPECT_EQ(window_->pen_window()->geometry(), QRect(480, 0, 480, 680));
  MoveWindow(hwnd_, 10, 10, 900, 600, true);
  EXPECT_EQ(window_->pen_window()->geometry(), QRect(450, 0, 450, 600));
}

// The name label is as wide as its text in the size 16 font plus 16 pixels. For measuring, each
// space is replaced by the digit 0, so "Li Ming" is shown unchanged but measured as "Li0Ming".
// With an empty nickname the phone number is both shown and measured. The layout around the label
// must get the same width.
TEST_F(ui_main_test, the_display_name_is_the_nickname_or_the_phone_sized_with_spaces_as_digits) {
  struct row {
    const char* nick;
    const char* shown;
    const char* measured;
  } rows[] = {
      {"小明", "小明", "小明"},
      {"", "13800000000", "13800000000"},
      {"Li Ming", "Li Ming", "Li0Ming"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.nick);
    start_services(scenario_json({}, r.nick));
    open_window();
    int width = static_cast<int>(measure_text_width(make_text_font(16), utf8_to_ansi(r.measured)) + 16);
    EXPECT_EQ(get(u"lblNickName")->GetText(), ansi_to_wide(utf8_to_ansi(r.shown)));
    EXPECT_EQ(get(u"lblNickName")->GetFixedWidth(), width);
    EXPECT_EQ(get(u"lblNickNameToplayout")->GetFixedWidth(), width);
    // Each row needs fresh services and a fresh window, so the fixture is torn down by hand.
    // GoogleTest calls TearDown once more after the test body, so it has to bear a second call
    // with nothing left to close. A failed ASSERT leaves the whole test, and the remaining rows
    // are then not run.
    TearDown();
  }
}

TEST_F(ui_main_test, the_pen_connecting_loads_the_schedule_by_what_the_service_answers) {
  // These extras begin with a comma because they are added behind other members of the scenario's
  // JSON. The body is a JSON string itself, which is why the quotes of an answer that is JSON are
  // escaped inside it.
  const std::string not_json = R"(, "answers": {"/lessons/getstunowlesson": {"body": "<html>busy</html>"}})";
  const std::string refused_empty =
      R"(, "answers": {"/lessons/getstunowlesson": {"body": "{\"statusCode\": 2, \"msg\": \"no\", \"data\": []}"}})";
  // The spacer is the height of the placeholder beside the list: 89 with a single card, 0 with two
  // cards or none. The last three rows must all end on the same page, whether the service has no
  // lessons, refuses or sends something that is not JSON.
  struct row {
    const char* name;
    std::vector<std::string> lessons;
    std::string extra;
    int page;
    int spacer;
    int cards;
  } rows[] = {
      {"one lesson", {lesson_json("数学", 25)}, "", ui_main::k_page_schedule, 89, 1},
      {"two lessons", {lesson_json("数学", 25), lesson_json("语文", 26)}, "", ui_main::k_page_schedule, 0, 2},
      {"none", {}, "", ui_main::k_page_no_lessons, 0, 0},
      {"refused with no lessons", {}, refused_empty, ui_main::k_page_no_lessons, 0, 0},
      {"not JSON", {}, not_json, ui_main::k_page_no_lessons, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_services(scenario_json(r.lessons, "小明", r.extra));
    pen_on();
    open_window();
    ASSERT_TRUE(wait_for([&] { return page() == r.page; })) << page();
    EXPECT_EQ(page(), r.page);
    EXPECT_EQ(get(u"ctrlPlaceHolder")->GetFixedHeight(), r.spacer);
    EXPECT_EQ(get<CListUI>(u"lstSchedule")->GetCount(), r.cards);
    // The pen is already on when the window opens, and this must still lead to one request, not
    // one for the window and another for the pen.
    EXPECT_EQ(count_path("/lessons/getstunowlesson"), 1);
    EXPECT_TRUE(window_->pen_connected());
    TearDown();
  }
}

TEST_F(ui_main_test, a_failed_lesson_request_shows_the_connection_page_and_reconnect_recovers) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  // The service answers nothing on this port.
  point_web_at(1);
  test_support::log_capture log;
  pen_on();
  open_window();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
  EXPECT_TRUE(log.has_line("获取课程列表失败"));

  // The service is back: the first retry fails on the old connection and
  // reconnects, the next one loads the schedule.
  ::setenv("LUMO_WEB_PORT", std::to_string(web_->port()).c_str(), 1);
  click(u"btnReconnect");
  EXPECT_TRUE(log.has_line("重连"));
  // Loading shows on the button until the answer is in.
  EXPECT_EQ(get(u"btnReconnect")->GetText(), u"正在加载…");
  // A failed retry leaves the page as it was, so waiting for the page would return at once. The
  // button becoming enabled again is the sign that the answer has been dealt with.
  ASSERT_TRUE(wait_for([&] { return get(u"btnReconnect")->IsEnabled(); }));
  EXPECT_EQ(get(u"btnReconnect")->GetText(), u"重新连接");
  EXPECT_EQ(page(), ui_main::k_page_connection_problem);
  click(u"btnReconnect");
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  EXPECT_EQ(get<CListUI>(u"lstSchedule")->GetCount(), 1);
}

// One lesson is loaded first so that there is a previous list to be left over. Each unreadable
// answer must then empty the list as well as change the page.
TEST_F(ui_main_test, a_lesson_list_that_cannot_be_read_shows_no_lessons_not_the_previous_list) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  ASSERT_EQ(get<CListUI>(u"lstSchedule")->GetCount(), 1);
  // Both bodies are valid JSON, so it is not the syntax that fails but the reading of the values:
  // the first has an object as its class id, the second is a bare string where an object is
  // needed.
  const char* bodies[] = {
      R"({"statusCode": 0, "data": [{"classId": {}, "lessonName": "语文"}]})",
      R"("busy")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // This server lives for one pass of the loop only, so the window is pointed back at the
    // simulator before the pass ends. The log capture is also made anew in each pass, so the
    // second body cannot pass on the error line of the first.
    test_support::http_test_server broken([&](httplib::Server& s) {
      s.Post("/lessons/getstunowlesson", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
      });
    });
    point_web_at(broken.port());
    test_support::log_capture log;
    click(u"btnRefresh");
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_no_lessons; })) << page();
    EXPECT_EQ(get<CListUI>(u"lstSchedule")->GetCount(), 0);
    EXPECT_TRUE(log.has_line_starting("解析失败: ", google::GLOG_ERROR));
    // Back on the schedule for the next answer.
    point_web_at(web_->port());
    click(u"btnRefresh");
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  }
}

TEST_F(ui_main_test, cards_are_as_wide_as_the_longest_name_plus_50_at_least_175) {
  // Card width: 10 + 50 is 60, which is raised to 175, while 300 + 50 stays 350. The spacer values
  // fit half of what the card leaves of 735: (735 - 175) / 2 is 280, and for 736 the half of -1 is
  // cut to 0. At 737 the half is -1, and a spacer of 1 is expected instead.
  EXPECT_EQ(ui_main::card_width_for(10), 175);
  EXPECT_EQ(ui_main::card_width_for(300), 350);
  EXPECT_EQ(ui_main::card_spacer_for(175), 280);
  EXPECT_EQ(ui_main::card_spacer_for(736), 0);
  EXPECT_EQ(ui_main::card_spacer_for(737), 1);

  const std::string long_name = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct row {
    const char* name;
    std::string lesson;
    int spacer;
  } rows[] = {
      {"short", "语文", 280},
      {"long", long_name, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int measured = static_cast<int>(measure_text_width(make_text_font(26), utf8_to_ansi(r.lesson)));
    start_services(scenario_json({lesson_json(r.lesson, 25), lesson_json("数学", 26)}));
    open_on_schedule();
    // All cards share one width, taken from the longest name in the list, so the second lesson's
    // name is measured too. In the short row both lessons therefore expect the same spacer.
    int card = ui_main::card_width_for(std::max(measured, static_cast<int>(measure_text_width(make_text_font(26), utf8_to_ansi("数学")))));
    auto* list = get<CListUI>(u"lstSchedule");
    for (int i = 0; i < list->GetCount(); ++i) {
      auto* element = dynamic_cast<CContainerUI*>(list->GetItemAt(i));
      ASSERT_NE(element, nullptr);
      // The first child of each list element is a row of three: left spacer, card, right spacer.
      // The indexes 0, 1 and 2 below rely on that order.
      auto* row_layout = dynamic_cast<CContainerUI*>(element->GetItemAt(0));
      ASSERT_NE(row_layout, nullptr);
      EXPECT_EQ(row_layout->GetItemAt(0)->GetFixedWidth(), r.spacer);
      EXPECT_EQ(row_layout->GetItemAt(2)->GetFixedWidth(), r.spacer);
      EXPECT_EQ(row_layout->GetItemAt(1)->GetName(), u"topmostborder");
      // The card takes what the two spacers leave of the row; beside its two
      // 84-pixel columns its middle is as wide as the rule says.
      int card_widget = row_layout->GetItemAt(1)->widget()->width();
      EXPECT_EQ(card_widget, row_layout->widget()->width() - 2 * r.spacer);
      // With a spacer of 1 the name is too long for the row and the card simply fills it, so the
      // width rule is checked only for cards that fit. The 168 is the two 84-pixel columns. One
      // pixel of leeway allows for the remainder lost when an odd rest is halved into two equal
      // spacers.
      if (r.spacer > 1) {
        EXPECT_LE(std::abs(card_widget - 168 - card), 1);
      }
    }
    CControlUI* entry = window_->GetPaintManager().FindControl(u"btnEntry1");
    ASSERT_NE(entry, nullptr);
    // The tag carries the lesson's index, counted from 0, so the second lesson's button is
    // btnEntry1 with tag 1. Entering a lesson depends on this number matching the list.
    EXPECT_EQ(entry->GetTag(), 1u);
    TearDown();
  }
}

TEST_F(ui_main_test, hovering_a_card_selects_it_and_lights_its_border_and_button) {
  start_services(scenario_json({lesson_json("数学", 25), lesson_json("语文", 26)}));
  open_on_schedule();
  auto* list = get<CListUI>(u"lstSchedule");
  auto* second = dynamic_cast<CListContainerElementUI*>(list->GetItemAt(1));
  ASSERT_NE(second, nullptr);
  auto& pm = window_->GetPaintManager();
  CControlUI* card = pm.FindSubControlByName(second, u"topmostborder");
  auto* button = dynamic_cast<CButtonUI*>(pm.FindSubControlByClass(second, u"ButtonUI", 0));
  ASSERT_TRUE(card && button);
  EXPECT_EQ(button->GetNormalImage(), u"main/enter.png");

  // The hover handlers are called directly, so the result does not depend on where the real
  // pointer is.
  second->on_mouse_enter();
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(card->GetBorderSize(), 2);
  EXPECT_EQ(button->GetNormalImage(), u"main/enter_hover.png");
  second->on_mouse_leave();
  // Leaving takes away the border and the lit button but not the selection: the card stays the
  // current one until something else is selected.
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(card->GetBorderSize(), 0);
  EXPECT_EQ(button->GetNormalImage(), u"main/enter.png");
}

// Both ways in must lead to the same lesson, the second in the list. Its room, 26, differs from
// the first lesson's 25, so the login recorded by the simulator shows that the right index was
// used.
TEST_F(ui_main_test, entering_a_lesson_logs_into_the_classroom_and_shows_the_waiting_page) {
  struct row {
    const char* name;
    bool by_card;
  } rows[] = {{"enter button", false}, {"card click", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_services(scenario_json({lesson_json("数学", 25), lesson_json("语文", 26)}));
    test_support::log_capture log;
    open_on_schedule();
    if (r.by_card) {
      // On the card's name: the click goes up to the card's list element.
      auto* element = get<CListUI>(u"lstSchedule")->GetItemAt(1);
      CControlUI* name = window_->GetPaintManager().FindSubControlByClass(element, u"LabelUI", 0);
      ASSERT_TRUE(name && name->widget());
      QTest::mouseClick(name->widget(), Qt::LeftButton, {}, name->widget()->rect().center());
    } else {
      click(u"btnEntry1");
    }
    // The list is disabled as soon as the entry starts, which keeps further clicks on the cards
    // out while the address and the login are under way. It must be enabled again once the pupil
    // is in, or the schedule would be dead after the class.
    EXPECT_FALSE(get(u"lstSchedule")->IsEnabled());
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
    EXPECT_TRUE(window_->in_class());
    EXPECT_TRUE(get(u"lstSchedule")->IsEnabled());
    EXPECT_TRUE(get(u"hlayoutBack")->IsVisible());
    EXPECT_EQ(get(u"lbCurLessionName")->GetText(), u"语文");
    EXPECT_EQ(count_path("/cluster/getServer"), 1);
    auto p = pupil();
    EXPECT_EQ(p.logins, 1);
    EXPECT_EQ(p.class_id, 101);
    EXPECT_EQ(p.room_id, 26);
    EXPECT_EQ(p.password, k_digest_123456);
    EXPECT_TRUE(log.has_line(utf8_to_ansi("进入课堂 lesson name: 语文 roomid 26 classid 101")));
    EXPECT_TRUE(log.has_line("发送登录请求 : uid 1024clsid 101roomid 26"));
    EXPECT_TRUE(log.has_line(utf8_to_ansi("socket 登录成功语文")));
    TearDown();
  }
}

TEST_F(ui_main_test, an_entry_index_that_names_no_lesson_is_ignored) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  // This button belongs to no window, and its tag 7 lies past the end of a list with one lesson.
  // The click is handed straight to Notify, so only the check of the index can stop it. An index
  // let through would have disabled the list or asked for an address.
  CButtonUI stray;
  stray.SetName(u"btnEntry7");
  stray.SetTag(7);
  TNotifyUI msg{"click", &stray, 0, 0};
  window_->Notify(msg);
  EXPECT_TRUE(get(u"lstSchedule")->IsEnabled());
  EXPECT_EQ(page(), ui_main::k_page_schedule);
  EXPECT_EQ(count_path("/cluster/getServer"), 0);
}

TEST_F(ui_main_test, no_login_answer_in_5_seconds_shows_the_connection_page_and_a_late_one_still_enters) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  test_support::loopback_peer classroom;
  ASSERT_GT(classroom.port(), 0);
  point_classroom_at(classroom.port());
  open_on_schedule();

  // The value -2 stands for nothing read yet, and the wait below ends as soon as the thread stores
  // the type of the first frame. That frame must be the login, and it is deliberately left
  // unanswered.
  std::atomic<int> login_type{-2};
  std::thread server([&] {
    if (classroom.accept_client()) login_type = classroom.read_frame().first;
  });
  click(u"btnEntry0");
  ASSERT_TRUE(wait_for([&] { return login_type != -2; }));
  // The first thread is finished before the watcher starts, so two threads never read frames from
  // the peer at the same time.
  server.join();
  EXPECT_EQ(login_type, static_cast<int>(LOGIN));
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
  // The clock is started after the login frame has been read, a little later than the window began
  // to wait. The lower bound is therefore 4.5 s and not the full 5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4500ms);
  EXPECT_FALSE(window_->in_class());
  // Out of class, no pings: the next would be due 5 s after the link came up.
  std::atomic<int> frames_after{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (classroom.read_frame().first >= 0) ++frames_after;
    }
  });
  test_support::log_capture log;
  // This wait is meant to run out: a frame from the window or a failed connect in the log would
  // end it early and fail the test.
  EXPECT_FALSE(wait_for([&] { return frames_after.load() > 0 || log.has_line_starting("Error: Connect Failed!"); }, 6s));

  // The link outlives the timeout, so the answer can still be sent over it. Code 0 means success,
  // and the window must go from the connection page into the class without another click.
  MSGProtocol answer;
  answer.mutable_response()->set_code(0);
  answer.mutable_response()->set_msgtype(0);
  ASSERT_TRUE(classroom.write_frame(RESPONSE, answer.SerializeAsString()));
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
  EXPECT_TRUE(window_->in_class());
  // In class again: the pings are back.
  EXPECT_TRUE(wait_for([&] { return frames_after.load() > 0; }, 12s));
  // The watcher looks at done only between two reads. Closing the window first ends the link it is
  // reading from, so that it gets back to the check and the join can finish.
  close_window();
  done = true;
  watcher.join();
}

TEST_F(ui_main_test, a_room_the_service_does_not_know_shows_the_connection_page) {
  start_services(scenario_json({lesson_json("数学", 31)}));
  test_support::log_capture log;
  open_on_schedule();
  click(u"btnEntry0");
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
  // A status line must be there, but not the one for success, so the failure comes from the
  // service's refusal and not from a request that never got through. The classroom must not see a
  // connection at all.
  EXPECT_TRUE(log.has_line_starting("statusCode: "));
  EXPECT_FALSE(log.has_line("statusCode: 0"));
  EXPECT_TRUE(log.has_line_starting("连接失败，ip：", google::GLOG_ERROR));
  EXPECT_TRUE(log.has_line("连接socket失败"));
  EXPECT_EQ(room_->connection_count(), 0);
  // Page 4 ends the wait; the schedule can be had again.
  click(u"btnReconnect");
  EXPECT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
}

TEST_F(ui_main_test, long_answers_are_logged_by_their_first_kilobytes) {
  // Answers of a broken service can be megabytes: the log keeps their start and size.
  const std::string filler(100000, 'x');
  const std::string lessons = R"(, "answers": {"/lessons/getstunowlesson": {"body": ")" + filler + R"("}})";
  const std::string server =
      R"(, "answers": {"/cluster/getServer": {"body": "{\"statusCode\": 1, \"msg\": \")" + filler + R"(\"}"}})";
  // The two rows reach the log in different ways: the first fails on the lesson list itself, while
  // the second needs a good schedule and a click before the long refusal arrives.
  struct row {
    const char* name;
    std::string extra;
    bool enter;
    const char* line;
  } rows[] = {
      {"lesson list that is not JSON", lessons, false, "解析失败: "},
      {"classroom address refused", server, true, "result "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_services(scenario_json({lesson_json("数学", 25)}, "小明", r.extra));
    test_support::log_capture log;
    pen_on();
    open_window();
    if (r.enter) {
      ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
      click(u"btnEntry0");
      ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
    } else {
      ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_no_lessons; })) << page();
    }
    bool found = false;
    for (const auto& text : log.texts()) {
      // Searching backwards from position 0 can only match at the very start, so this skips each
      // line that does not begin with the row's text. The found flag keeps the loop from passing
      // when no such line was logged.
      if (text.rfind(r.line, 0) != 0) continue;
      found = true;
      // The answer is over 100000 characters, so the limit holds only if it was cut. The 4200
      // leaves room for the text before it and the note of its size in bytes after it.
      EXPECT_LE(text.size(), 4200u);
      EXPECT_NE(text.find(" bytes)"), std::string::npos);
    }
    EXPECT_TRUE(found);
    TearDown();
  }
}

TEST_F(ui_main_test, an_address_answer_without_a_readable_success_code_shows_the_connection_page) {
  // Apart from the HTML page, each body offers a usable address, so the status code alone has to
  // stop the connection. 4294967296 is 2 to the power of 32, whose low 32 bits are all 0. A number
  // parser that stops at the first odd character would take "0 busy" for 0, and a missing code
  // must not count as 0 either.
  struct row {
    const char* name;
    std::string body;
  } rows[] = {
      // Read as a plain cast this code wraps round to 0.
      {"code past the range of int", R"({\"statusCode\": \"4294967296\", \"data\": {\"server\": \"127.0.0.1\"}})"},
      {"no code", R"({\"data\": {\"server\": \"127.0.0.1\"}})"},
      {"code with trailing text", R"({\"statusCode\": \"0 busy\", \"data\": {\"server\": \"127.0.0.1\"}})"},
      {"not JSON", "<html>busy</html>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_services(scenario_json({lesson_json("数学", 25)}, "小明",
                                 R"(, "answers": {"/cluster/getServer": {"body": ")" + r.body + R"("}})"));
    test_support::log_capture log;
    open_on_schedule();
    click(u"btnEntry0");
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
    EXPECT_TRUE(log.has_line("连接socket失败"));
    EXPECT_EQ(room_->connection_count(), 0);
    EXPECT_FALSE(window_->in_class());
    TearDown();
  }
}

TEST_F(ui_main_test, a_window_closed_while_the_address_is_fetched_opens_no_classroom_link) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  // The gate holds the answer back inside the server's handler until release is called. It is
  // declared before the server so that it is destroyed after it, as the handler refers to it.
  test_support::gate held;
  test_support::http_test_server slow([&](httplib::Server& s) {
    s.Post("/cluster/getServer", [&](const httplib::Request&, httplib::Response& res) {
      held.wait();
      res.set_content(R"({"statusCode": 0, "msg": "", "data": {"server": "127.0.0.1"}})", "application/json");
    });
  });
  point_web_at(slow.port());
  test_support::log_capture log;
  click(u"btnEntry0");
  ASSERT_TRUE(wait_for([&] { return held.entered.load(); }));

  window_->Close(1);
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  // The loop returns the code given to Close. The window is gone by now, so both fixture members
  // are cleared to keep the teardown from using it.
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 1);
  hwnd_ = nullptr;
  window_ = nullptr;
  // Only now does the address arrive, and it is a good one, so the worker has every ground to
  // connect except that the window is closed. The log line shows that it has made its decision;
  // without that wait the count of 0 could just mean it was not done yet.
  held.release();
  ASSERT_TRUE(wait_for([&] { return log.has_line_starting("主窗口已关闭，不连接 "); }));
  EXPECT_EQ(room_->connection_count(), 0);
  EXPECT_FALSE(classroom_session::instance().connected());
}

TEST_F(ui_main_test, a_lost_link_in_class_is_rejoined_by_itself_under_a_banner) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  test_support::log_capture log;
  // The return value is the number of links cut, so 1 confirms that there was one to lose.
  EXPECT_EQ(room_->drop_connections(), 1);
  ASSERT_TRUE(wait_for([&] { return window_->banner_text() == u"网络断开，正在重新连接…"; }));
  EXPECT_TRUE(log.has_line("socket 断开"));
  EXPECT_TRUE(log.has_line("登陆成功socket断开"));
  EXPECT_EQ(page(), ui_main::k_page_waiting);
  EXPECT_TRUE(window_->in_class());
  // The same lesson again: its address, then the classroom login, with no click.
  ASSERT_TRUE(wait_for([&] { return pupil().logins == 2 && window_->banner_text().empty(); }));
  // The first login came from entering the class, the second from rejoining. The schedule is not
  // fetched again and no goodbye is sent, since the pupil never left the lesson.
  EXPECT_EQ(page(), ui_main::k_page_waiting);
  EXPECT_EQ(window_->session()->state(), class_state::in_class);
  EXPECT_EQ(count_path("/lessons/getstunowlesson"), 1);
  EXPECT_EQ(pupil().byes, 0);
}
TEST_F(ui_main_test, the_teacher_ending_the_class_brings_back_the_schedule_and_the_pings_go_on_until_back) {
  // Pings every 200 ms in place of the usual 5 s keep the test short. The value is set before the
  // window opens, so it is in place when the session begins.
  session_timing_.ping_ms = 200;
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  int lessons_requests = count_path("/lessons/getstunowlesson");
  test_support::log_capture log;
  EXPECT_EQ(room_->end_class(), 1);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  EXPECT_TRUE(log.has_line("下课"));
  EXPECT_FALSE(window_->in_class());
  EXPECT_EQ(count_path("/lessons/getstunowlesson"), lessons_requests + 1);
  // The link stays, kept alive by its pings; no goodbye yet.
  int pings = pupil().pings;
  // Two more pings, not one, so that a last ping already on its way when the class ended is not
  // taken for a running timer.
  EXPECT_TRUE(wait_for([&] { return pupil().pings >= pings + 2; }));
  EXPECT_EQ(room_->connection_count(), 1);
  EXPECT_TRUE(classroom_session::instance().connected());
  EXPECT_EQ(pupil().byes, 0);
  // A back button (the one of the connection page, reached after a failed
  // refresh): the goodbye, the link closed, no more pings.
  TNotifyUI back{"click", get(u"btnBack1"), 0, 0};
  // The click is handed to Notify because this button sits on a page that is not showing at the
  // moment.
  window_->Notify(back);
  EXPECT_TRUE(wait_for([&] { return pupil().byes == 1 && room_->connection_count() == 0; }));
  pings = pupil().pings;
  // One second is five ping intervals, long enough for a timer still running to show itself.
  EXPECT_FALSE(wait_for([&] { return pupil().pings > pings; }, 1s));
  EXPECT_EQ(page(), ui_main::k_page_schedule);
}

TEST_F(ui_main_test, the_pen_leaving_in_class_keeps_the_pupil_in_the_lesson_under_a_banner) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  int lessons_requests = count_path("/lessons/getstunowlesson");
  test_support::log_capture log;
  pen_off();
  ASSERT_TRUE(wait_for([&] { return !window_->pen_connected(); }));
  EXPECT_TRUE(log.has_line("数码笔断开"));
  // In class a missing pen is reported by the banner alone. Outside class the same event changes
  // the page and leaves the banner empty, so the handling depends on whether the pupil is in a
  // lesson.
  EXPECT_EQ(window_->banner_text(), u"数码笔已断开");
  EXPECT_EQ(page(), ui_main::k_page_waiting);
  EXPECT_TRUE(window_->in_class());

  pen_on();
  ASSERT_TRUE(wait_for([&] { return window_->pen_connected(); }));
  EXPECT_EQ(window_->banner_text(), u"");
  EXPECT_EQ(page(), ui_main::k_page_waiting);
  EXPECT_TRUE(window_->in_class());
  // No goodbye and no schedule: the pupil never left.
  EXPECT_EQ(pupil().byes, 0);
  EXPECT_EQ(count_path("/lessons/getstunowlesson"), lessons_requests);
  EXPECT_EQ(room_->connection_count(), 1);
}

TEST_F(ui_main_test, the_pen_leaving_outside_class_shows_its_page_and_its_return_the_schedule) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  pen_off();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_no_pen; })) << page();
  EXPECT_EQ(window_->banner_text(), u"");
  pen_on();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  EXPECT_TRUE(window_->pen_connected());
}

TEST_F(ui_main_test, back_says_goodbye_closes_the_link_and_shows_the_schedule) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  test_support::log_capture log;
  click(u"btnBack");
  // Read right after the click, with no wait: the class must be left before the link goes down, so
  // that its end is not taken for a lost link that has to be rejoined.
  EXPECT_FALSE(window_->in_class());
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  EXPECT_TRUE(log.has_line("返回"));
  EXPECT_TRUE(wait_for([&] { return pupil().byes == 1; }));
  EXPECT_TRUE(wait_for([&] { return room_->connection_count() == 0; }));
  // The receive thread's end only logs once the pupil has left.
  ASSERT_TRUE(wait_for([&] { return log.has_line("socket 断开"); }));
  // Handles whatever the receive thread's end may have posted to the window, so that the checks
  // below see its effect. Without this they could pass before the message was dealt with.
  pump();
  EXPECT_EQ(page(), ui_main::k_page_schedule);
  EXPECT_FALSE(log.has_line("登陆成功socket断开"));
  int pings = pupil().pings;
  // No ping timer is left behind: the next ping would have come within 5 s.
  EXPECT_FALSE(wait_for([&] { return pupil().pings > pings; }, 6s));
}

TEST_F(ui_main_test, closing_in_class_says_goodbye_and_ends_the_loop) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  test_support::log_capture log;
  click(u"btnClose");
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 1);
  hwnd_ = nullptr;
  window_ = nullptr;
  // The goodbye has to reach the classroom even though the window is already destroyed, so closing
  // must send it before the link is cut.
  EXPECT_TRUE(wait_for([&] { return pupil().byes == 1; }));
  EXPECT_FALSE(classroom_session::instance().connected());
  EXPECT_TRUE(log.has_line("程序退出"));
  EXPECT_TRUE(log.has_line("exit"));
  // The handle is taken back on closing, so that later classroom messages are not sent to a window
  // that no longer exists.
  EXPECT_EQ(startup_values::notification_window(), nullptr);
}

TEST_F(ui_main_test, a_double_click_on_the_caption_neither_maximises_nor_restores) {
  start_services(scenario_json({}));
  open_window();
  QWidget* host = window_->host_widget();
  QRect before = host->geometry();
  QTest::mouseDClick(host, Qt::LeftButton, {}, QPoint(400, 30));
  // Lets a change of size or state that the double click may have queued take effect before the
  // geometry is compared.
  pump();
  EXPECT_FALSE(host->isMaximized());
  EXPECT_EQ(host->geometry(), before);
}

TEST_F(ui_main_test, a_missing_pen_driver_package_only_logs) {
  ::setenv("LUMO_PEN_DRIVER_PACKAGE", "no-such-driver.msi", 1);
  start_services(scenario_json({}));
  open_window();
  test_support::log_capture log;
  // The variable names a package that does not exist, so the installer cannot start. The error is
  // expected in the log as soon as the click returns, and the page must stay as it was.
  click(u"btnReinstallDrive");
  EXPECT_TRUE(log.has_line_starting("数码笔驱动安装包无法打开: ", google::GLOG_ERROR));
  EXPECT_EQ(page(), ui_main::k_page_no_pen);
  ::unsetenv("LUMO_PEN_DRIVER_PACKAGE");
}

int main(int argc, char** argv) { return run_ui_main_tests(argc, argv, "ui_main_test"); }
