// The texts the graphics, text and sound layers write to the log, read back from the log
// while the paths that write them run: start-up, failed loads, bad font Handles, a screen
// mode change and the end. Each text is compared whole, with its line start ("T:") and its
// line feeds, so a changed word, a lost or an added line feed shows.
#include "graphics_fixture.h"
#include "sound/dsound/dsound.h"

namespace {

class LogTexts : public GraphicsTest {
 protected:
  // Sound on the mixer's manual clock, so that its start does not depend on a sound card.
  void SetUp() override {
    GraphicsTest::SetUp();
    EndEngine();
    vx::dsound::SetDefaultDeviceToManualClock(true);
    ASSERT_EQ(InitEngine(), 0);
    ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  }
  void TearDown() override {
    GraphicsTest::TearDown();
    vx::dsound::SetDefaultDeviceToManualClock(false);
  }
  // The log with its CR LF line ends read as line feeds.
  std::string Log() const {
    std::string text = LogText(), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }
  // Every text must be in the log, in the order given.
  void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
      const size_t found = log.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: [" << text << "]\nin\n" << log;
      at = found + text.size();
    }
  }
};

TEST_F(LogTexts, StartAndEndOfTheLayers) {
  ExpectInOrder(Log(), {
                           "T:DirectSound の初期化を行います\n",
                           "T:DirectSound インターフェースの取得を行います....  成功\n",
                           "T:引き続きインターフェースの初期化処理...  成功\n",
                           "T:\tDirectSound デバイスを列挙します\n",
                           "T:\t最大サンプリングレート:200.00KHz 最小サンプリングレート:0.10KHz \n",
                           "T:\t利用可能サンプリング精度\n",
                           "T:\t プライマリ １６bit = OK  ８bit = OK \n",
                           "T:\t セカンダリ １６bit = OK  ８bit = OK \n\n",
                           "T:\t利用可能チャンネル\n",
                           "T:\t プライマリ MONO = OK  STEREO = OK \n",
                           "T:\t セカンダリ MONO = OK  STEREO = OK \n\n",
                           "T:DirectSound の初期化は正常に終了しました\n",
                           "T:DirectDraw オブジェクトの取得を行います....  成功\n",
                           "T:引き続き初期化処理... 初期化に成功しました\n",
                           "T:IDirect3D9Ex オブジェクトを取得します.... 成功\n",
                           "T:IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します\n",
                           "T:成功\n",
                           "T:Driver:vexil_soft  Description:Vexil software rasteriser\n",
                           "T:画面のフォーマットは D3DFMT_X8R8G8B8 です\n",
                           "T:Ｚバッファのフォーマットは D3DFMT_D16 です\n",
                           "T:16bit カラーフォーマットは D3DFMT_R5G6B5 です\n",
                           "T:32bit カラーフォーマットは D3DFMT_X8R8G8B8 です\n",
                           "T:アルファ付き 16bit カラーフォーマットは D3DFMT_A4R4G4B4 です\n",
                           "T:アルファ付き 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です\n",
                           "T:アルファテスト用 16bit カラーフォーマットは D3DFMT_A1R5G5B5 です\n",
                           "T:アルファテスト用 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です\n",
                           "T:ＤＸＴ１テクスチャフォーマットは使えません\n",
                           "T:ＤＸＴ５テクスチャフォーマットは使えません\n",
                           "T:描画用 16bit カラーフォーマットは D3DFMT_X1R5G5B5 です\n",
                           "T:描画用 32bit カラーフォーマットは D3DFMT_X8R8G8B8 です\n",
                           "T:描画用アルファ付き 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です\n",
                           "T:同時にレンダリングできるバッファの数:1\n",
                           "T:最大テクスチャサイズ　幅:4096 高さ:4096\n",
                           "T:テクスチャステージテンポラリレジスタ：使用可\n",
                           "T:減算合成のハードウェア対応：ネイティブ\n",
                           "T:ハードウェア頂点シェーダーバージョンコード：0\n",
                           "T:エミュレーション頂点シェーダーバージョンコード：0\n",
                           "T:ピクセルシェーダーバージョンコード：0\n",
                           "T:Ｚバッファを作成します.... 成功\n",
                           "T:プログラマブルシェーダーを使用しません\n",
                           "T:フォントの初期化を行います\n",
                           "T:フォントの初期化は正常に終了しました\n",
                       });
  // The read-back choice: the two timings, then which one is used.
  const std::string log = Log();
  const size_t timing = log.find("T:バックバッファロック転送の時間:");
  ASSERT_NE(timing, std::string::npos) << log;
  EXPECT_NE(log.find("nsec  一時的な描画可能バッファを使用した転送の時間:", timing), std::string::npos);
  EXPECT_TRUE(log.find("nsec\nT:バックバッファロックを使用します\n", timing) != std::string::npos ||
              log.find("nsec\nT:バックバッファロックを使用しません\n", timing) != std::string::npos)
      << log.substr(timing, 300);

  EndEngine();
  ExpectInOrder(Log(), {"T:Direct3DDevice9 の解放 3\n", "T:Direct3D9 DLL の解放 4\n"});
  EXPECT_NE(Log().find("T:DirectSound の終了処理は正常に終了しました\n"), std::string::npos);
}

TEST_F(LogTexts, FailedGraphLoadsAndBadFontHandles) {
  const std::u16string missing = PathOf("missing.png");
  EXPECT_EQ(LoadGraph(missing.c_str()), -1);
  WriteFile("noise.png", image_test::Bytes(64, 0x5A));
  const std::u16string noise = PathOf("noise.png");
  EXPECT_EQ(LoadGraph(noise.c_str()), -1);
  EXPECT_EQ(GetFontSize(-1), -1);
  const std::string log = Log();
  const std::string dir = dir_.path() + "/";
  // A failed image load ends its text with a line feed of its own, and the line end the
  // formatting writer adds follows it as an empty line.
  ExpectInOrder(log, {"T:画像ファイル " + dir + "missing.png がありません\n",
                      "T:右記のグラフィックファイルのロードに失敗しました：" + dir + "noise.png \n\n",
                      "T:フォントハンドル値が異常です\n"});
}

TEST_F(LogTexts, ScreenModeChange) {
  ASSERT_EQ(SetScreenMode(320, 200, 32, 60), 0);
  // The steps between the two lines are indented.
  ExpectInOrder(Log(), {"T:画面モード変更処理を開始します\n", "T:\tDirect3DDevice9 の解放 3\n",
                        "T:\tIDirect3DDevice9Ex オブジェクトを取得します.... ",
                        "T:画面モード変更処理は正常に終了しました\n"});
}

}  // namespace
